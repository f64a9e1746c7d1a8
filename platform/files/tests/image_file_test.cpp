// Image files written whole.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform_files/image_file.h"
#include "test_support/forged_images.h"
#include "test_support/support.h"

namespace {

// Lists the entry names of dir, sorted so that a comparison with an expected list does not depend
// on the order the directory yields them in.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(ReplaceImage, EncodesByExtensionAndRefusesDevices) {
    test_support::TempDir dir;
    std::string error;
    const cv::Mat image(8, 8, CV_8UC3, cv::Scalar(10, 20, 30));
    const std::string png = dir.file("a.png");
    // The target already exists as a text file, so the write has to replace it rather than create
    // it.
    ASSERT_TRUE(test_support::writeText(png, "old"));
    EXPECT_TRUE(platform_files::ReplaceImage(png, image, error)) << error;
    // Reading back 8 columns shows the image was encoded as PNG over the old text.
    EXPECT_EQ(cv::imread(png).cols, 8);
    // Each target must fail with a message: a character device, a name with no extension, and an
    // extension with no encoder.
    for (const std::string& bad : {std::string("/dev/full"), dir.file("noext"), dir.file("a.unknown")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(platform_files::ReplaceImage(bad, image, error));
        EXPECT_FALSE(error.empty());
    }
    // After the refused write, /dev/full must still be a character device, so the refusal did not
    // put a regular file at its name.
    struct stat st {};
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // Only a.png remains, so the refused writes left nothing staged in the folder.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"a.png"});
}

namespace {

// A 97 x 71 picture encoded by extension (float pixels for the float formats); empty when this
// build has no encoder for it.
std::vector<uint8_t> Encoded(const std::string& ext, const std::vector<int>& params = {}) {
    cv::Mat image(71, 97, CV_8UC3);
    cv::randu(image, 0, 256);
    // PBM and PGM hold one channel, so only the first channel is kept.
    if (ext == ".pbm" || ext == ".pgm") cv::extractChannel(image, image, 0);
    // HDR and PFM store floats; scaling by 1/255 maps the 0 to 255 samples into 0 to 1.
    if (ext == ".hdr" || ext == ".pfm") image.convertTo(image, CV_32FC3, 1.0 / 255);
    std::vector<uint8_t> bytes;
    // The writer check takes a file name, so "x" is put before the extension; a missing writer or
    // a failed encode both give empty bytes.
    if (!cv::haveImageWriter("x" + ext) || !cv::imencode(ext, image, bytes, params)) bytes.clear();
    return bytes;
}

} // namespace

TEST(DeclaredImageSize, WrittenFilesOfEveryFormat) {
    // WebP appears twice; OpenCV treats a quality above 100 as lossless, so both the lossy and the
    // lossless forms are read.
    const struct {
        const char* ext;
        std::vector<int> params;
    } cases[] = {
        {".bmp", {}},  {".jpg", {}},  {".png", {}},
        {".tiff", {}}, {".webp", {}}, {".webp", {cv::IMWRITE_WEBP_QUALITY, 101}},
        {".ppm", {}},  {".pgm", {}},  {".pbm", {}},
        {".pam", {}},  {".pfm", {}},  {".ras", {}},
        {".hdr", {}},  {".jp2", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        const std::vector<uint8_t> bytes = Encoded(c.ext, c.params);
        // A format this build cannot encode fails the test rather than being skipped.
        ASSERT_FALSE(bytes.empty());
        const platform_files::DeclaredSize d = platform_files::ReadDeclaredSize(bytes.data(), bytes.size());
        EXPECT_EQ(d.status, platform_files::HeaderStatus::kSized);
        // Width and height differ (97 and 71), so a reader that swapped them would fail here.
        EXPECT_EQ(d.width, 97);
        EXPECT_EQ(d.height, 71);
        std::string error;
        const cv::Mat image = platform_files::DecodeImage(bytes, cv::IMREAD_UNCHANGED, error);
        EXPECT_EQ(image.size(), cv::Size(97, 71)) << error;
        // a bound below the declared size refuses before decoding
        EXPECT_TRUE(platform_files::DecodeImage(bytes, cv::IMREAD_UNCHANGED, error, 96).empty());
        // The refusal names the declared size as width x height.
        EXPECT_NE(error.find("97x71"), std::string::npos) << error;
    }
}

TEST(DeclaredImageSize, HugeSizesInTinyFilesAreRefusedUndecoded) {
    // A size past the limit on either side alone must be refused; 16384 by 16384 is within it and
    // only has its header checked.
    const struct {
        uint32_t width, height;
        bool read;
    } sizes[] = {
        {60000, 60000, false},
        {16385, 1, false},
        {1, 16385, false},
        {16384, 16384, true},
    };
    for (const std::string& format : test_support::ForgedFormats()) {
        for (const auto& s : sizes) {
            SCOPED_TRACE(format + " " + std::to_string(s.width) + "x" + std::to_string(s.height));
            const std::vector<uint8_t> bytes = test_support::ForgedImage(format, s.width, s.height);
            ASSERT_FALSE(bytes.empty());
            // The forged files stay under 200 bytes, so refusing them has to rest on the declared
            // size in the header, not on the file's length.
            EXPECT_LT(bytes.size(), 200u);
            const platform_files::DeclaredSize d = platform_files::ReadDeclaredSize(bytes.data(), bytes.size());
            EXPECT_EQ(d.status, platform_files::HeaderStatus::kSized);
            EXPECT_EQ(d.width, s.width);
            EXPECT_EQ(d.height, s.height);
            if (s.read) continue; // within the bound: handed to the decoder (which finds no pixels)
            std::string error;
            EXPECT_TRUE(platform_files::DecodeImage(bytes, cv::IMREAD_COLOR, error).empty());
            // The refusal message carries the forged size, for example "60000x60000".
            EXPECT_NE(error.find(std::to_string(s.width) + "x" + std::to_string(s.height)), std::string::npos) << error;
        }
    }
}

TEST(DeclaredImageSize, BrokenAndUnknownHeadersAreNotDecoded) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    for (const std::string& format : test_support::ForgedFormats()) {
        std::vector<uint8_t> cut = test_support::ForgedImage(format, 40, 30);
        // cut inside the size fields (the text formats after their first number)
        cut.resize(format == "hdr" ? 40 : format == "pam" || format == "ppm" || format == "pfm" ? 6 : 10);
        cases.emplace_back(format + " cut short", cut);
    }
    // Eight bytes given under the name OpenEXR, a format whose size the reader must not report.
    const std::string exr("\x76\x2f\x31\x01\x02\x00\x00\x00", 8);
    cases.emplace_back("OpenEXR", std::vector<uint8_t>(exr.begin(), exr.end()));
    cases.emplace_back("no bytes", std::vector<uint8_t>());
    cases.emplace_back("text", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
    // According to its label, a scan starts before any frame header, so no size is declared.
    std::vector<uint8_t> jpegNoFrame = {0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 0xFF, 0xD9};
    cases.emplace_back("JPEG scan before any frame", jpegNoFrame);
    std::vector<uint8_t> pngSecond = test_support::ForgedImage("png", 40, 30);
    // A PNG chunk type sits at bytes 12 to 15, after the 8-byte signature and the 4-byte length,
    // so writing "IDAT" there means the first chunk is no longer IHDR.
    std::copy_n("IDAT", 4, pngSecond.begin() + 12);
    cases.emplace_back("PNG without IHDR first", pngSecond);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const platform_files::DeclaredSize d = platform_files::ReadDeclaredSize(c.second.data(), c.second.size());
        // None of these may come out sized, and decoding each must fail with a message rather than
        // return pixels.
        EXPECT_NE(d.status, platform_files::HeaderStatus::kSized);
        std::string error;
        EXPECT_TRUE(platform_files::DecodeImage(c.second, cv::IMREAD_UNCHANGED, error).empty());
        EXPECT_FALSE(error.empty());
    }
}
