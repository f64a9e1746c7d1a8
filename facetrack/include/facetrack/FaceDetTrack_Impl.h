// The liveness detector object: owns the engines and everything that lives from frame to frame.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "ImuNode.h"
#include "facetrack/DataSecurity.h"
#include "facetrack/align.h"
#include "facetrack/engines.h"
#include "facetrack/qm_records.h"
#include "faceanalyze/faceanalyze_types.h"
#include "liveness/LivenessConfig.h"
#include "liveness/LivenessTypes.h"

namespace qmFaceDetTrack {

namespace inifile {
class IniFile;
} // namespace inifile

// Result codes of the driver.
enum FaceTrackResult {
    QM_FACE_OK = 0,
    QM_FACE_EMPTY_INPUT = 20000,
    QM_FACE_BAD_FORMAT = 20001,
    QM_FACE_NO_FACE = 20002,
    QM_FACE_FACE_SIZE = 20004,
    QM_FACE_BAD_PARAM = 20005,
    QM_FACE_OPTION_NOT_LOADED = 20006,
    QM_FACE_SWITCHED_OFF = 20007,
    QM_FACE_UNINITIALIZED = 20009,
    QM_FACE_DETECTOR_NOT_LOADED = 20010,
    QM_FACE_QUALITY_NOT_LOADED = 20012,
    QM_FACE_LIVENESS_NOT_LOADED = 20013,
    QM_FACE_DETECTION_FAILED = 20015,
    QM_FACE_KEYPOINT_FAILED = 20016,
    QM_FACE_ALIGN_FAILED = 20017,
    QM_FACE_QUALITY_FAILED = 20018,
    QM_FACE_MESSAGE_REFUSED = 20021,
    QM_FACE_MESSAGE_KIND = 20022,
    QM_FACE_CONFIG_FAILED = 20023,
};

constexpr int kModelAllLoaded = 20200914;
// Faces per frame at most ("maxFaceNumPerImg"); it sizes per-frame buffers.
constexpr int kMaxFacesPerImage = 64;

// The detector's own parameters.
struct ActionConfig {
    int reserved = 0; // no key reaches it
    bool anti_hijacking = false;
    int maxFaceNumPerImg = 1;
    int perfmonLevel = 5;
    int liveness_quality_op = 191;
    int quality_detection_quality_op = 15;
    bool save_picture_for_back_end = false;
    int face_missing_interval = 100;
    int light_delay_frame = 0;
    int light_min_number_of_frames = 1;
    bool antihook = true;
    int compress_level = 90;
    int min_jpeg_compress_level = 50;
    bool detection_global_mode = true;
    float light_width_ratio = 1.5f;
    int maximum_message_size = 500;
    bool send_image_when_liveness_failed = true;
    int message_transport_all_pics = 1;
    int message_max_pics_num = 6;
};

// One face group kept from frame to frame.
struct feature_bisis {
    cv::Rect rect;
    cv::Mat image; // copy of the face region, or empty
    int values[3] = {0, 0, 0};
};

// Working record of one face in one frame.
struct _QmFrontEndDetFaceInfo {
    int reserved = 0;
    int track_id = -1;
    cv::Rect rect;                // caller's frame coordinates
    cv::Mat alignedImg;           // 224 x 224 x 3, empty when alignment did not run
    std::vector<float> landmarks; // nine x values, then nine y values
    int landmark_num = 0;
    float landmark_score = 0.0f;
    qm_face_quality quality;
};

using FrameKeyCache = std::vector<uint64_t>;
using ImuGroups = std::map<int, std::vector<std::vector<ImuNodePtr>>>;

class FaceDetTrack_Impl {
public:
    // The real engines (defined in facetrack_engines).
    FaceDetTrack_Impl();
    // Engines from the factory, in the order detector, analysis, liveness.
    explicit FaceDetTrack_Impl(const EngineFactory& engines);
    ~FaceDetTrack_Impl();
    FaceDetTrack_Impl(const FaceDetTrack_Impl&) = delete;
    FaceDetTrack_Impl& operator=(const FaceDetTrack_Impl&) = delete;

    // Model loading: detector folder, two texts kept for the version log, face-analysis container
    // (mask after "quality" in its name), liveness pack (mask after "attack"), engine mode.
    // 0, 20010, 20012 or 20013.
    int InitFromFile(const char* det_dir, const char* path2, const char* path3, const char* quality_file,
                     const char* liveness_file, int option);

    bool isInTheVec(int& value, std::vector<int> vec);
    // 0 when the path exists, 1 when created, 0 when it could not be created.
    int make_dir(const std::string& path);

    // Named parameters.
    int SetParam(std::string key, float value);
    int GetParam(std::string key, float& value);
    int SetMinMaxFace();
    // INI configuration: path to the plain file (key null) or the enciphered one.
    int DecryptAndConfig(const char* path, int config, const char* key);
    // Applies configuration `config` of INI text already in memory. 0, or -1 when the text does
    // not parse.
    int ConfigFromIniText(const std::string& text, int config);

    // Logging switch and folders; the liveness facade's logging follows.
    void setLogAndSaveImage(bool log, const char* folder, bool save_image);
    // Rebuilds version_info and returns its characters.
    const char* qmGetVersionInfo();

    // Frame intake.
    int Image2BGR(const qm_image& img, cv::Mat& out);
    float TransformImg(cv::Mat& img, cv::Mat& img_ori, const qm_image_angle& angle, const qm_image_mirror& mirror,
                       int perfmonLevel);

    // Light stage colours and images.
    static std::string get_light_color(int r, int g, int b);
    static std::vector<int> get_rgb_from_color(const std::string& color);
    int SaveBestLightImage();
    // The sample label step (utils::labelImage); 20000 for an image without rows or columns.
    static int labelImage(const cv::Mat& in, cv::Mat& out, int mode, int value);

    // Motion samples.
    int push_imu_data(const float* xyz, int64_t timestamp);
    // Groups the samples of a frame under its stage flag; returns the frame's samples.
    std::vector<ImuNodePtr> group_imu_data(int stageflag, int64_t timestamp);
    ImuGroups getMapImuData();

    // Liveness image samples.
    std::vector<qmActLiveness::ImageFrame> LivingGetImageSample(int* retcode, int* doLabel);
    void qmGetLivingImage(living_image_frame* frame, qmActLiveness::ImageFrame sample);
    // As qmGetLivingImage, refusing (20000, nothing written) a sample larger than capacity bytes.
    int qmGetLivingImageCopy(living_image_frame* frame, const qmActLiveness::ImageFrame& sample, size_t capacity);

    // Per-frame driver.
    int activeliveness_Detect(qm_image& frame_img, std::vector<qm_face>& det_result, int op);
    void reset();

    // Detection and tracking.
    static bool RectCmp(const cv::Rect& a, const cv::Rect& b);
    static bool RectCmpRatio(const cv::Rect& a, const cv::Rect& b);
    static bool isOverlap(const cv::Rect& a, const cv::Rect& b);
    static float computRectJoinUnion_qm(const cv::Rect& a, const cv::Rect& b, float& inter, float& uni);
    float CalJoinUnion(const cv::Rect& face, std::deque<std::pair<int, feature_bisis>>& groups, int& index);
    int UpdateFaceGroup(cv::Mat image, std::deque<std::pair<int, feature_bisis>>& groups, std::vector<cv::Rect> faces);
    // The same over groups keyed by identifier: id := the matching group's identifier, or -1.
    float CalJoinUnion(const cv::Rect& face, std::map<int, feature_bisis>& groups, int& id);
    int UpdateFaceGroup(cv::Mat image, std::map<int, feature_bisis>& groups, std::vector<cv::Rect> faces);
    int FaceDetection(const cv::Mat& image, std::vector<cv::Rect>& faces, const std::vector<cv::Rect>& regions,
                      bool regions_only);
    int FaceKeyPointOne(const cv::Mat& gray, const cv::Rect& face, float* points, float& score);
    int detect_rect_actions(cv::Mat image, std::vector<_QmFrontEndDetFaceInfo>& out,
                            std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>& results);
    int detect_rect_no_liveness(cv::Mat image, std::vector<_QmFrontEndDetFaceInfo>& out,
                                std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>& results);

    // Quality step.
    int DoFaceQuality(const cv::Mat& image, std::vector<cv::Rect>& faces,
                      std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>& results);
    int DoFaceQualityNoliveness(const cv::Mat& image, std::vector<cv::Rect>& faces,
                                std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>& results);

    // Frame and screen checks. CheckFrame: 0, 20000 or the conversion code.
    int CheckFrame(qm_image* img);
    // The frame check of a converted frame; started is when the check began.
    int CheckConvertedFrame(const cv::Mat& bgr, int64_t timestamp, std::chrono::steady_clock::time_point started);
    // Writes the current keys to log_dir/FrameCache.txt once a log folder was set; 0, or -1 when
    // the file cannot be written.
    int SaveCurrFrameCache();
    int AnalyzeScreen(qm_image* img, cv::Rect& face, qmFaceAnalyze::qmFaceAnalyzeResults_t& result, cv::Mat& image);
    int ScreenCheck(qm_image** frames, int count, bool& same);
    // The screen check over count frames whose stage flags are stages; analyze(i, ...) stands
    // for AnalyzeScreen of frame i.
    using ScreenAnalyzer = std::function<int(int, cv::Rect&, qmFaceAnalyze::qmFaceAnalyzeResults_t&, cv::Mat&)>;
    int RunScreenCheck(const std::vector<qmActLiveness::ImageFrame>& samples, const std::vector<int>& stages,
                       const ScreenAnalyzer& analyze, bool& same);

    // Read access for the C interface, tools and tests.
    const ActionConfig& action_config() const { return m_action_config_; }
    const LivenessConfig& livenessConfig() const { return liveness_config; }
    FaceDetectorEngine* detector() { return faceDetector; }
    FaceAnalysisEngine* analysis() { return faceQuality; }
    LivenessEngine* liveness() { return m_pLivingDetector_; }

    // Log lines: with logging on, to standard output and process.txt (LogOut) or to process.txt
    // alone (LogFile). Print writes to standard output whatever the switch says.
    void LogOut(const std::string& line);
    void LogFile(const std::string& line);
    static void Print(const std::string& text);

    // Members, in declaration order.
    int screen_check_action = -1;
    float screen_check_compare = -1.0f;
    std::list<ImuNodePtr> imu_list;
    std::mutex imu_mutex;
    int last_imu_stage = 0;
    ImuGroups map_imu_data;
    std::string last_light_color;
    std::string curr_light_color;
    int light_color_count = 0;
    float light_best_score = -1.0f;
    std::vector<std::string> lightliveness_color_list;
    std::unordered_map<std::string, cv::Mat> light_best_images;
    int eye_attention_idx = -1;
    int duplicate_cnt = 0, pre_cnt = 0, curr_cnt = 0;
    FrameKeyCache PreFrameCache, CurrFrameCache;
    bool is_pre_frame_match = false, is_curr_frame_match = false;
    int frame_img_height = -1, frame_img_width = -1;
    LivenessConfig liveness_config;
    ActionConfig m_action_config_;
    std::string frontend_loginfo_;
    int liveness_result_ = -999999;
    int action_pass_count = 0;
    bool openlog_ = false;
    bool save_image_ = false;
    std::string log_root_dir = ".";
    std::string log_dir = "./qm";
    std::string stamp_log_dir = "./qm/13";
    std::string image_dir = "./qm/13/1234";
    std::ofstream process_log;
    // Guards process_log: reset and release write to it while a frame call may be running.
    std::mutex process_log_mutex;
    // Log files besides process.txt (and saved images) that could not be written whole with logging
    // on: a full disk, a file size limit, a folder that takes no file. The object goes on without them.
    std::atomic<int> lost_log_writes{0};
    std::string det_model_dir, init_path2, init_path3, quality_model_file, liveness_model_file;
    int attack_op_from_loadmodel = 0;
    int quality_op_from_loadmodel = 0;
    std::vector<int> action_stage_list, action_stage_result_list;
    std::vector<int64_t> action_stage_time_list;
    int last_stage_flag_mem_ = 0;
    int curr_stage_flag = 0;
    std::string curr_stage_name = "Nothing";
    std::string message_uuid;
    std::unique_ptr<DataSecurity> m_DataSecurity = std::make_unique<DataSecurity>();
    bool log_folder_set = false; // setLogAndSaveImage took a folder
    qmActLiveness::FaceResult best_face_result;
    qm_face_rect best_face_rect;
    int best_face_value = 0;
    float best_img_score = 0.0f;
    FaceDetectorEngine* faceDetector = nullptr;
    FaceAnalysisEngine* faceQuality = nullptr;
    LivenessEngine* m_pLivingDetector_ = nullptr;
    video_2_frame::CAlignModel* m_alignmodel = nullptr;
    video_2_frame::CAlignedFace* faceAligner = nullptr;
    bool init_finished = false;
    int model_all_loaded = 0;
    int det_mode = -1, quality_device = -1, liveness_device = -1;
    std::atomic<bool> func_qmFaceDetectTrack_finished{true};
    std::atomic<bool> func_InfoToTheBackend_finished{true};
    std::atomic<bool> detector_resetting{false};
    std::atomic<bool> detector_releasing{false};
    std::atomic<bool> p_can_be_exec{false};
    std::vector<int> track_id_list;
    int reset_count = 0;
    cv::Rect last_track_rect, last_action_rect;
    int global_frame_count = 0, stage_frame_count = 0;
    float fscale = 1.0f;
    int face_missing_count = 0;
    bool keyptdet = false, doliveness = false, dosilencelivness = false, doquality = false, aligndet = false;
    int64_t face_missing_since = 0;
    std::string version_info = "none";
    std::string ini_version = "none";
    int impl_config_ = 0;
    char* BackEndMessage = nullptr;
    int BackEndMessageLen = 307200;
    char* BackEndMessageSpec = nullptr;
    int BackEndMessageSpecLen = 307200;
    int message_ops = 0;
    std::string plain_ini_name = "FaceDetTrackPlain.ini";
    std::string security_ini_name = "FaceDetTrackSecurity.ini";
    std::string config_dir = "./";
    std::string des_key;
    int faceNum = 0;
    bool using_track = false;
    int track_id_seq = 0;
    std::deque<std::pair<int, feature_bisis>> face_group_deque;
    int detect_call_count = 0;

private:
    // A working-image rectangle in the caller's frame coordinates (times fscale, truncated).
    cv::Rect MapBack(const cv::Rect& r) const;
    // Landmark, alignment and record-filling steps of both detection roads for the analysed faces.
    int LandmarksAndAlignment(const cv::Mat& image, const std::vector<cv::Rect>& faces,
                              const std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>& results,
                              std::vector<_QmFrontEndDetFaceInfo>& out, bool action_road);
    // Per-frame driver steps.
    int DetectFrame(qm_image& frame_img, std::vector<qm_face>& det_result, int op);
    void LogFrameStart(int op, size_t result_count);
    // QM_FACE_SWITCHED_OFF for an op/stage combination the driver does not run, else 0.
    int RefuseUnsupported(int op, int stage);
    // Stage name and, on a stage change, the engine's new stage and the run's stage lists.
    void EnterStage(const qm_image& frame_img, int64_t start_ms);
    // Parameters file and the stage's image folder, on the first frame of a stage.
    void PrepareStageFolders(int64_t start_ms);
    // Frame to BGR, then turned/mirrored/scaled into clr_img and kept at full size in clr_img_ori.
    int ConvertFrame(const qm_image& frame_img, int op, cv::Mat& clr_img, cv::Mat& clr_img_ori, int64_t start_ms);
    void SaveFrameImage(const qm_image& frame_img, const cv::Mat& image);
    void SetStepSwitches(int op, int stage);
    int DetectFaces(const cv::Mat& clr_img, int op, int stage, std::vector<_QmFrontEndDetFaceInfo>& infos,
                    std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>& results);
    // What a frame without a face returns: 0 until the face has been missing too long.
    int FaceMissing(int op, int stage, int64_t ts, std::vector<qm_face>& det_result);
    void StoreFaceRects(const std::vector<_QmFrontEndDetFaceInfo>& infos, int64_t ts, std::vector<qm_face>& det_result);
    void FillFaceRecords(const std::vector<_QmFrontEndDetFaceInfo>& infos, std::vector<qm_face>& det_result);
    // Pushes the first face to the liveness engine and takes its result (and the light stage's choice).
    int ActionLiveness(const qm_image& frame_img, const _QmFrontEndDetFaceInfo& first, const cv::Mat& clr_img_ori,
                       const cv::Mat& gray_ori, const std::vector<ImuNodePtr>& imu, int64_t start_ms);
    void LogLivenessFrame(const _QmFrontEndDetFaceInfo& first, const qmActLiveness::FaceResult& values, int stage,
                          double live_seconds);
    int LightStage(const qm_image& frame_img, const _QmFrontEndDetFaceInfo& face);
    void WriteParametersFile(const std::string& path);

    // SetParam with the value left out of its log lines when hide_value is set.
    int SetParamImpl(const std::string& key, float value, bool hide_value);
    // Applies configuration `config` of a loaded INI file.
    int ApplyIni(inifile::IniFile& ini, int config, bool hide_values);
    // Pushes liveness_config to the facade and the face-size limits to the detector.
    void HandConfigToEngines();
};

} // namespace qmFaceDetTrack
