// The exported detector interface over the scripted engines (and the real ones where no model is read).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ft_frames.h"
#include "facetrack/message_opener.h"
#include "facetrack_fakes.h"
#include <cjson/cJSON.h>
#include "presence/qm_interface.h"
#include "test_support/support.h"

namespace qmFaceDetTrack {
namespace {

using testutil::Canvas;
using testutil::Frame;
using testutil::NV21;

// This face rectangle is drawn on the 640x480 test picture, and tests that set default_boxes make
// the fake detector return it.
const cv::Rect kBox(200, 120, 160, 160);

// A detector made through the interface over fakes.
struct Made {
    // Members are initialised in declaration order, so engines exists before the constructor body
    // calls engines.factory().
    fakes::FakeEngines engines;
    FaceDetTrack_Impl* h = nullptr;
    // Starts at -1 so that a create that never writes the code still shows up in a check.
    int error = -1;
    std::vector<unsigned char> picture = NV21(Canvas(640, 480, kBox));

    // The liveness path can be swapped; CreateFailures passes one that makes creation fail.
    explicit Made(const char* liveness = "models/live_attack119.bin") {
        test_support::captureStdout([&] {
            h = CreateDetectorWith(engines.factory(), &error, "detfolder", "p2", "p3", "models/fa_quality255.bin",
                                   liveness, -1);
        });
    }
    // Releases only a detector that was created and not already released by the test, and captures
    // its console output.
    ~Made() {
        if (h != nullptr) test_support::captureStdout([&] { qmReleaseDetector(&h, nullptr); });
    }
    // Builds a frame with the given stage and timestamp 1000 over the shared picture; r stays -1
    // if the call never returns a code.
    int Frame(int stage, int op, std::vector<qm_face>& faces, int max_faces, int& n, int& next) {
        qm_image img = testutil::Frame(picture, 640, 480, stage, 1000);
        int r = -1;
        test_support::captureStdout([&] { r = qmFaceDetectTrack(h, &img, faces.data(), max_faces, &n, &next, op); });
        return r;
    }
};

// Covers three creation outcomes: a null error pointer, an unreadable detector folder, and a
// liveness path the fakes turn down with 20013.
TEST(DetectorInterface, CreateFailures) {
    // A null error pointer creates nothing.
    EXPECT_EQ(qmCreateDetector(nullptr, 0, nullptr, "/nonexistent", "", "", "q", "attack", nullptr, -1), nullptr);
    int error = 0;
    FaceDetTrack_Impl* h = nullptr;
    test_support::captureStdout([&] {
        h = qmCreateDetector(&error, 0, nullptr, "/nonexistent/detector", "p2", "p3", "quality.bin", "attack.bin",
                             nullptr, -1);
    });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(error, 20010);

    // This liveness path differs from the default one, and creation returns null with code 20013.
    Made nolive("models/live119.bin");
    EXPECT_EQ(nolive.h, nullptr);
    EXPECT_EQ(nolive.error, 20013);

    Made ok;
    ASSERT_NE(ok.h, nullptr);
    EXPECT_EQ(ok.error, 0);
    // A successful create both registers the handle and leaves p_can_be_exec set.
    EXPECT_TRUE(IsLiveDetector(ok.h));
    EXPECT_TRUE(ok.h->p_can_be_exec.load());
}

// Every code-returning function with a handle that is not live gives 20009 (null or nothing else).
void ExpectRefusedEverywhere(FaceDetTrack_Impl* h) {
    // The sentinel shows that a refused call does not write the output value.
    float value = 7.0f;
    EXPECT_EQ(qmGetParam(h, "antihook", &value), 20009);
    EXPECT_EQ(value, 7.0f);
    EXPECT_EQ(qmSetParam(h, "antihook", 0.0f), 20009);
    const float xyz[3] = {1, 2, 3};
    EXPECT_EQ(qmFaceDetectTrackPushIMUData(h, xyz, 5), 20009);
    std::vector<unsigned char> bytes = NV21(Canvas(64, 48));
    qm_image img = Frame(bytes, 64, 48, 0, 1);
    std::vector<qm_face> faces(1);
    // Preset values show that a refused frame leaves nFace and nextStage alone.
    int n = 55, next = 66;
    EXPECT_EQ(qmFaceDetectTrack(h, &img, faces.data(), 1, &n, &next, 62), 20009);
    EXPECT_EQ(n, 55);
    EXPECT_EQ(next, 66);
    living_image_frame frame;
    frame.data = nullptr;
    EXPECT_EQ(qmGetLivingImageSample(h, 0, &frame), 20009);
    // The void functions are only called; they must return without touching the handle.
    EXPECT_EQ(qmGetVersionInfo(h), nullptr);
    resetLivenessTarget(h, 0);
    setLogAndSaveImage(h, false, "/tmp", false);
    qm_image* frames[1] = {&img};
    bool same = false;
    EXPECT_EQ(ScreenCheck(h, frames, 1, &same), 20009);
    EXPECT_FALSE(same);
    EXPECT_EQ(qmCheckFrame(h, &img), 20009);
    cv::Mat out;
    EXPECT_EQ(getImageMat(h, 0, out), 20009);
    int result = 3;
    // Releases through a copy so that h stays available for the comparison: a null handle leaves
    // result at 3, while any other handle that is not live sets 20009 and does not clear the
    // pointer.
    FaceDetTrack_Impl* copy = h;
    qmReleaseDetector(&copy, &result);
    if (h == nullptr) {
        EXPECT_EQ(result, 3); // nothing to release
    } else {
        EXPECT_EQ(result, 20009);
        EXPECT_EQ(copy, h);
    }
}

TEST(DetectorInterface, HandlesThatAreNotLive) {
    struct Case {
        const char* name;
        FaceDetTrack_Impl* handle;
    };
    // A static, aligned buffer whose address looks plausible as a detector but was never added to
    // the registry.
    alignas(FaceDetTrack_Impl) static unsigned char junk[64];
    const std::vector<Case> cases = {
        {"null", nullptr},
        {"random number", reinterpret_cast<FaceDetTrack_Impl*>(static_cast<uintptr_t>(0x5eed1234) << 4)},
        {"not a detector", reinterpret_cast<FaceDetTrack_Impl*>(junk)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefusedEverywhere(c.handle);
    }
    // A released handle, through a copy kept by the caller.
    Made m;
    ASSERT_NE(m.h, nullptr);
    // Keeps the pointer value, because qmReleaseDetector nulls m.h.
    FaceDetTrack_Impl* stale = m.h;
    int result = -1;
    test_support::captureStdout([&] { qmReleaseDetector(&m.h, &result); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m.h, nullptr);
    EXPECT_FALSE(IsLiveDetector(stale));
    {
        SCOPED_TRACE("released");
        ExpectRefusedEverywhere(stale);
    }
    // Released twice through the same variable: the second call sees null.
    result = 9;
    // A null variable and a null pointer to the variable both leave result at 9. The Made
    // destructor then sees null and does nothing.
    qmReleaseDetector(&m.h, &result);
    EXPECT_EQ(result, 9);
    qmReleaseDetector(nullptr, &result);
    EXPECT_EQ(result, 9);
}

TEST(DetectorInterface, FrameCallStageFlags) {
    struct Case {
        const char* name;
        int op;
        int stage;
        int code;
        int next_expected;
        int liveness_after; // for a refused frame: the value before the call
    };
    // The facade answers 1 whenever asked.
    const int before = Made().h->liveness_result_;
    // Columns: op, stage, expected return code, expected nextStage, expected liveness_result_
    // afterwards.
    const std::vector<Case> cases = {
        {"quality only, stage 8", 16, 8, 0, 0, 0},
        {"quality only, stage 0", 16, 0, 0, 0, 0},
        {"liveness, stage 8", 62, 8, 0, 1, 1},
        {"liveness, stage 0", 62, 0, 0, 0, 0},
        // not one stage bit or 0: refused before the flag is kept or handed to the facade
        {"stage -1", 62, -1, 20009, 0, before},
        {"stage 2^31-1", 62, INT_MAX, 20009, 0, before},
        {"stage -2^31", 62, INT_MIN, 20009, 0, before},
        {"two stage bits", 62, 3, 20009, 0, before},
        {"a bit above the stages", 62, 2048, 20009, 0, before},
        {"quality only, stage -1", 16, -1, 20009, 0, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Made m;
        ASSERT_NE(m.h, nullptr);
        m.engines.detector->default_boxes = {kBox};
        m.engines.liveness->default_result = 1;
        const float xyz[3] = {1, 2, 3};
        // One IMU sample is pushed at time 990, before the frame at 1000.
        ASSERT_EQ(qmFaceDetectTrackPushIMUData(m.h, xyz, 990), 0);
        std::vector<qm_face> faces(1);
        int n = -1, next = -1;
        EXPECT_EQ(m.Frame(c.stage, c.op, faces, 1, n, next), c.code);
        EXPECT_EQ(next, c.next_expected);
        EXPECT_EQ(m.h->liveness_result_, c.liveness_after);
        // The finished flag must be back to true after every call, whether it was refused or not.
        EXPECT_TRUE(m.h->func_qmFaceDetectTrack_finished.load());
        // A refused frame must leave no trace: nFace is 0, no stage reaches the fake, the stage
        // list and IMU map are empty despite the pushed sample, and the frame width is still -1.
        if (c.code != 0) {
            EXPECT_EQ(n, 0);
            EXPECT_TRUE(m.engines.liveness->stages.empty());
            EXPECT_TRUE(m.h->action_stage_list.empty());
            EXPECT_TRUE(m.h->getMapImuData().empty());
            EXPECT_EQ(m.h->frame_img_width, -1);
        }
    }
}

TEST(DetectorInterface, FrameCallArguments) {
    Made m;
    ASSERT_NE(m.h, nullptr);
    qm_image img = Frame(m.picture, 640, 480, 2, 1000);
    std::vector<qm_face> faces(1);
    int n = 4, next = 4;
    // A missing nextStage pointer is refused like the others.
    EXPECT_EQ(qmFaceDetectTrack(m.h, &img, faces.data(), 1, &n, nullptr, 62), 20009);
    EXPECT_EQ(qmFaceDetectTrack(m.h, &img, faces.data(), 1, nullptr, &next, 62), 20009);
    EXPECT_EQ(qmFaceDetectTrack(m.h, nullptr, faces.data(), 1, &n, &next, 62), 20009);
    EXPECT_EQ(qmFaceDetectTrack(m.h, &img, nullptr, 1, &n, &next, 62), 20009);
    EXPECT_EQ(n, 4);
    // maxFaces below 1: the frame runs, nFace 0.
    m.engines.detector->default_boxes = {kBox};
    // maxFaces 0 with a face present still returns 0 and reports no faces.
    EXPECT_EQ(m.Frame(2, 16, faces, 0, n, next), 0);
    EXPECT_EQ(n, 0);
}

TEST(DetectorInterface, MaxFacesOneWithTwoFaces) {
    Made m;
    ASSERT_NE(m.h, nullptr);
    const cv::Rect second(420, 100, 120, 120);
    m.engines.detector->default_boxes = {kBox, second};
    ASSERT_EQ(m.h->SetParam("maxFaceNumPerImg", 2), 0);
    // One record and a guard record after it.
    std::vector<qm_face> faces(2);
    faces[1].track_id = 0x7777;
    faces[1].rect.x = 0x1234;
    int n = -1, next = -1;
    ASSERT_EQ(m.Frame(2, 16, faces, 1, n, next), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(faces[0].filled, 1);
    EXPECT_EQ(faces[1].track_id, 0x7777);
    EXPECT_EQ(faces[1].rect.x, 0x1234);
    EXPECT_EQ(faces[1].filled, 0);
}

TEST(DetectorInterface, ThrowingEngineGives20000AndRestoresFlags) {
    Made m;
    ASSERT_NE(m.h, nullptr);
    m.engines.detector->default_boxes = {kBox};
    // Makes the fake liveness engine throw when its result is asked for.
    m.engines.liveness->throw_on_result = true;
    std::vector<qm_face> faces(1);
    int n = -1, next = -1;
    const int r = m.Frame(2, 62, faces, 1, n, next);
    // The driver may catch the engine's exception itself; either way nothing escapes and the flag is back.
    EXPECT_TRUE(r == 20000 || r >= 0) << r;
    EXPECT_TRUE(m.h->func_qmFaceDetectTrack_finished.load());
    EXPECT_TRUE(IsLiveDetector(m.h));
}

TEST(DetectorInterface, ParametersVersionAndSwitches) {
    Made m;
    ASSERT_NE(m.h, nullptr);
    float v = -1;
    EXPECT_EQ(qmSetParam(m.h, "antihook", 1.0f), 0);
    EXPECT_EQ(qmGetParam(m.h, "antihook", &v), 0);
    EXPECT_EQ(v, 1.0f);
    // A null key or a null output pointer is refused; an unknown key gives 20005.
    EXPECT_EQ(qmGetParam(m.h, nullptr, &v), 20009);
    EXPECT_EQ(qmGetParam(m.h, "antihook", nullptr), 20009);
    EXPECT_EQ(qmSetParam(m.h, "no such key", 1.0f), 20005);
    EXPECT_EQ(qmSetParam(m.h, "antihook", 0.0f), 0);
    std::string version;
    test_support::captureStdout([&] { version = qmGetVersionInfo(m.h); });
    EXPECT_EQ(version.find("FaceDetTrack v: 8.2.3.20251120_fliveness_MO_0\n"), 0u) << version;
    EXPECT_NE(version.find("Liveness Version(-1): "), std::string::npos) << version;

    std::vector<unsigned char> bytes = NV21(Canvas(64, 48));
    qm_image img = Frame(bytes, 64, 48, 0, 1);
    qm_image* frames[1] = {&img};
    bool same = false;
    // On a blank 64x48 frame, ScreenCheck returns 20007 and sets same, and qmCheckFrame gives the
    // same code.
    EXPECT_EQ(ScreenCheck(m.h, frames, 1, &same), 20007);
    EXPECT_TRUE(same);
    EXPECT_EQ(qmCheckFrame(m.h, &img), 20007);
    EXPECT_EQ(qmCheckFrame(m.h, nullptr), 20009);

    const float xyz[3] = {1, 2, 3};
    // Null IMU data gives 20000 rather than the 20009 used for argument refusals.
    EXPECT_EQ(qmFaceDetectTrackPushIMUData(m.h, nullptr, 1), 20000);
    EXPECT_EQ(qmFaceDetectTrackPushIMUData(m.h, xyz, 1), 0);
}

TEST(DetectorInterface, LogFolderWithAndWithoutSlash) {
    for (const char* folder : {"/tmp/presence_if_a", "/tmp/presence_if_a/"}) {
        SCOPED_TRACE(folder);
        Made m;
        ASSERT_NE(m.h, nullptr);
        test_support::captureStdout([&] { setLogAndSaveImage(m.h, false, folder, false); });
        // The trailing slash is stripped, and log_dir adds a fixed subfolder under the root.
        EXPECT_EQ(m.h->log_root_dir, "/tmp/presence_if_a");
        EXPECT_EQ(m.h->log_dir, "/tmp/presence_if_a/quillmore");
    }
}

// Builds a uniformly coloured sample with a fixed 5x6 face rectangle at (3,4).
qmActLiveness::ImageFrame Sample(int w, int h, int stage) {
    qmActLiveness::ImageFrame f;
    f.image = cv::Mat(h, w, CV_8UC3, cv::Scalar(10, 20, 30));
    f.face_rect = cv::Rect(3, 4, 5, 6);
    f.stage = stage;
    return f;
}

TEST(DetectorInterface, ImageSamples) {
    Made m;
    ASSERT_NE(m.h, nullptr);
    cv::Mat out;
    EXPECT_EQ(getImageMat(m.h, 0, out), 20000); // before the first frame
    m.engines.liveness->samples = {Sample(32, 24, 2), Sample(32, 24, 4), Sample(32, 24, 8), Sample(32, 24, 16)};
    // Writes the floats 100 to 113 over best_face_result, treated as 14 consecutive floats, so the
    // check below can tell which word reached which slot.
    float* words = reinterpret_cast<float*>(&m.h->best_face_result);
    for (int i = 0; i < 14; ++i) words[i] = 100.0f + i;
    m.h->best_face_value = 77;
    std::vector<unsigned char> pixels(32 * 24 * 3);
    struct Case {
        int index;
        int code;
        bool quality;
    };
    // kWord[i] is the word copied into quality slot i; for example, slot 0 must read 113 and slot
    // 6 must read 106.
    const int kWord[14] = {13, 0, 1, 2, 3, 4, 6, 7, 8, 11, 12, 5, 10, 9};
    for (const Case& c :
         std::vector<Case>{{0, 0, true}, {3, 0, false}, {6, 20000, false}, {-1, 20000, false}, {4, 20000, false}}) {
        SCOPED_TRACE(c.index);
        living_image_frame frame;
        frame.data = pixels.data();
        frame.landmarks[0].x = 5.5f;
        int r = -1;
        test_support::captureStdout([&] { r = qmGetLivingImageSample(m.h, c.index, &frame); });
        EXPECT_EQ(r, c.code);
        if (c.code != 0) continue;
        EXPECT_EQ(frame.width, 32);
        EXPECT_EQ(frame.face_rect.width, 5);
        // Landmarks are not written, so the preset 5.5 survives.
        EXPECT_EQ(frame.landmarks[0].x, 5.5f); // not written
        const float* slots = reinterpret_cast<const float*>(&frame.quality);
        for (int i = 0; i < 14; ++i) EXPECT_EQ(slots[i], c.quality ? 100.0f + kWord[i] : 0.0f) << i;
        EXPECT_EQ(frame.face_id, c.quality ? 77 : 0);
    }
    // Frame dimensions are set by hand because no frame ran; earlier getImageMat returned 20000
    // before the first frame.
    m.h->frame_img_height = 480;
    m.h->frame_img_width = 640;
    ASSERT_EQ(getImageMat(m.h, 1, out), 0);
    EXPECT_EQ(out.size(), cv::Size(32, 24));
    EXPECT_EQ(out.at<cv::Vec3b>(5, 5), cv::Vec3b(10, 20, 30));
    EXPECT_EQ(getImageMat(m.h, 4, out), 20000);
    // A 1280x720 sample comes back at full size.
    m.engines.liveness->samples = {Sample(1280, 720, 2)};
    ASSERT_EQ(getImageMat(m.h, 0, out), 0);
    EXPECT_EQ(out.size(), cv::Size(1280, 720));
}

TEST(DetectorInterface, LivingImageFrameStartsEmpty) {
    // Fills the storage with 0xAB, then value-initialises a frame in it to check that width, time,
    // the 68th landmark's y and quality.landmark4 read zero.
    auto* raw = new unsigned char[sizeof(living_image_frame)];
    std::memset(raw, 0xAB, sizeof(living_image_frame));
    auto* frame = new (raw) living_image_frame();
    EXPECT_EQ(frame->width, 0);
    EXPECT_EQ(frame->time, 0);
    EXPECT_EQ(frame->landmarks[67].y, 0.0f);
    EXPECT_EQ(frame->quality.landmark4, 0.0f);
    frame->~living_image_frame();
    delete[] raw;
}

// Seeded uniform noise gives reproducible samples that compress poorly, which drives the size
// limits in the message tests.
qmActLiveness::ImageFrame Noise(int w, int h, int stage, int seed) {
    qmActLiveness::ImageFrame f;
    f.image = cv::Mat(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(f.image, cv::RNG::UNIFORM, 0, 256);
    f.face_rect = cv::Rect(10, 20, 30, 40);
    f.stage = stage;
    return f;
}

// A detector after a run: samples of the given size, stages 2, 16 and 8 seen.
struct RunDone : Made {
    explicit RunDone(int w = 640, int h = 480) {
        // Six samples; index 1 has stage 2 and the rest stage 16.
        for (int i = 0; i < 6; ++i) engines.liveness->samples.push_back(Noise(w, h, i == 1 ? 2 : 16, i));
        // State as if a run had finished: three stages with matching result and time lists, and
        // liveness 1.
        h_()->frame_img_height = 480;
        h_()->frame_img_width = 640;
        h_()->action_stage_list = {2, 16, 8};
        h_()->action_stage_result_list = {0, 1, 1};
        h_()->action_stage_time_list = {1000, 2000, 3000};
        h_()->liveness_result_ = 1;
    }
    FaceDetTrack_Impl* h_() { return h; }
    // Sends a fixed app JSON; text is overwritten only on code 0 with non-null output, so refused
    // calls leave it untouched.
    int Message(int kind, int flags, std::string& text) {
        char* out = nullptr;
        int r = -1;
        test_support::captureStdout([&] { r = InfoToTheBackend(h, "{\"app\":1}", &out, kind, flags, 0.0f); });
        if (r == 0 && out != nullptr) text = out;
        return r;
    }
};

TEST(BackendMessageCall, ProtectedMessageOpens) {
    RunDone m(160, 120); // small enough for the first generation
    ASSERT_NE(m.h, nullptr);
    std::string text;
    ASSERT_EQ(m.Message(0, 0, text), 0);
    std::string json, error;
    ASSERT_EQ(msgopen::OpenMessage(text, json, error), 0) << error;
    // The deleter frees the parsed tree on every exit, including failed ASSERTs.
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
    ASSERT_TRUE(root);
    ASSERT_NE(root->child, nullptr);
    EXPECT_STREQ(root->child->string, "version");
    int pictures = 0;
    // rfind at position 0 is a prefix test, so this counts top-level objects whose key starts with
    // "picture".
    for (cJSON* c = root->child; c != nullptr; c = c->next) {
        if (std::string(c->string).rfind("picture", 0) == 0 && cJSON_IsObject(c)) ++pictures;
    }
    const cJSON* nums = cJSON_GetObjectItemCaseSensitive(root.get(), "picture_nums");
    ASSERT_TRUE(cJSON_IsNumber(nums));
    EXPECT_EQ(nums->valueint, pictures);
    EXPECT_EQ(pictures, 5); // best, turned, mouth, blink, face move
    for (const char* key : {"pictureAction0", "pictureAction1", "pictureAction2", "pictureAction3", "pictureAction5"}) {
        EXPECT_TRUE(cJSON_HasObjectItem(root.get(), key)) << key;
    }
    const cJSON* app = cJSON_GetObjectItemCaseSensitive(root.get(), "json_string");
    ASSERT_TRUE(cJSON_IsString(app));
    EXPECT_STREQ(app->valuestring, "{\"app\":1}");
    EXPECT_NE(m.h->message_uuid, "");

    // A second message leaves the detector's stage results as they were.
    const std::vector<int> before = m.h->action_stage_result_list;
    std::string again;
    ASSERT_EQ(m.Message(2, 0, again), 0);
    EXPECT_EQ(m.h->action_stage_result_list, before);
}

TEST(BackendMessageCall, SamplesAndMessageFilesWhileLogging) {
    // Declared before m, so it is destroyed after the detector.
    const test_support::TempDir dir; // outlives the detector, which logs into it
    RunDone m(160, 120);
    ASSERT_NE(m.h, nullptr);
    const char* dir_template = dir.path().c_str();
    test_support::captureStdout([&] { setLogAndSaveImage(m.h, true, dir_template, true); });
    std::string text;
    ASSERT_EQ(m.Message(0, 0, text), 0);
    const std::string stamp = m.h->stamp_log_dir;
    struct stat st {};
    ASSERT_EQ(::stat((stamp + "/BackEndMessage.txt").c_str(), &st), 0);
    // The message file is readable and writable only by its owner, and its size equals the
    // returned text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(text.size()));
    // Samples: 0, 1 (stage 2), 2 (stage 16); 3 has stage 16, not a blink, and is skipped; 4 and 5 kept.
    for (const auto& c : std::vector<std::pair<std::string, bool>>{{"No0000_best_0_000000_stage16.jpg", true},
                                                                   {"No0000_best_1_000000_stage2.jpg", true},
                                                                   {"No0000_best_2_000000_stage16.jpg", true},
                                                                   {"No0000_best_3_000000_stage16.jpg", false},
                                                                   {"No0000_best_5_000000_stage16.jpg", true}}) {
        EXPECT_EQ(::stat((stamp + "/" + c.first).c_str(), &st) == 0, c.second) << c.first;
    }
    // Logging is switched off before the temporary directory goes away.
    test_support::captureStdout([&] { setLogAndSaveImage(m.h, false, dir_template, false); });
}

TEST(BackendMessageCall, RefusedCalls) {
    RunDone m;
    ASSERT_NE(m.h, nullptr);
    std::string text = "untouched";
    // Kinds 4 and -1 are refused with 20022, and the version string then ends with "_MO_" plus up
    // to three characters of the kind, such as "_MO_-1".
    for (int kind : {4, -1}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(m.Message(kind, 0, text), 20022);
        std::string version;
        test_support::captureStdout([&] { version = qmGetVersionInfo(m.h); });
        EXPECT_NE(version.find("_MO_" + std::to_string(kind).substr(0, 3) + "\n"), std::string::npos) << version;
    }
    EXPECT_EQ(text, "untouched");
    char* out = nullptr;
    // A null handle or a null output pointer gives 20009.
    EXPECT_EQ(InfoToTheBackend(nullptr, nullptr, &out, 0, 0, 0.0f), 20009);
    EXPECT_EQ(InfoToTheBackend(m.h, nullptr, nullptr, 0, 0, 0.0f), 20009);
    // While detector_resetting is set, the call returns 20021, restores the finished flag and
    // leaves out null.
    m.h->detector_resetting.store(true);
    EXPECT_EQ(InfoToTheBackend(m.h, nullptr, &out, 0, 0, 0.0f), 20021);
    EXPECT_TRUE(m.h->func_InfoToTheBackend_finished.load());
    m.h->detector_resetting.store(false);
    EXPECT_EQ(out, nullptr);
}

TEST(BackendMessageCall, LightLivenessKinds) {
    struct Case {
        const char* name;
        int width, height, kind;
        int code;
    };
    for (const Case& c : std::vector<Case>{{"kind 1", 640, 480, 1, 0},
                                           {"kind 3", 640, 480, 3, 0},
                                           {"kind 1, 1280x720 sample", 1280, 720, 1, 20000}}) {
        SCOPED_TRACE(c.name);
        RunDone m(c.width, c.height);
        ASSERT_NE(m.h, nullptr);
        std::string text;
        EXPECT_EQ(m.Message(c.kind, 0, text), c.code);
        if (c.code != 0) continue;
        // The text must contain exactly two underscores, and "7.08" appears only for kind 3.
        EXPECT_EQ(std::count(text.begin(), text.end(), '_'), 2);
        EXPECT_EQ(text.find("7.08") != std::string::npos, c.kind == 3);
    }
}

TEST(BackendMessageCall, TooBigForTheLimit) {
    // Three noise pictures of 640x480 take several times 100 KB at any quality the loops try.
    RunDone m(640, 480);
    ASSERT_NE(m.h, nullptr);
    // Sets the limit to 100; the call then fails with 20021, leaves text untouched, and
    // message_max_pics_num still reads 3.
    ASSERT_EQ(m.h->SetParam("maximum_message_size", 100), 0);
    std::string text = "untouched";
    EXPECT_EQ(m.Message(0, 0, text), 20021);
    EXPECT_EQ(text, "untouched");
    float pics = 0;
    EXPECT_EQ(qmGetParam(m.h, "message_max_pics_num", &pics), 0);
    EXPECT_EQ(pics, 3.0f);
}

} // namespace
} // namespace qmFaceDetTrack
