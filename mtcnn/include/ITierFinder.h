// Cascade face detector: a chain of small networks (proposal, refinement, output) over an image
// pyramid, configured by a model folder and a parameter record.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#if defined(_WIN32)
#define TIERFINDER_API
#else
#define TIERFINDER_API __attribute__((visibility("default")))
#endif

// User parameters of the detector (eight 4-byte fields).
struct PARAM_DET_CAS_DL {
    int min_face_size;  // smallest face side in pixels
    int max_face_size;  // largest face side in pixels (stored, not used by detection)
    float scale_factor; // ratio between pyramid levels; above 1 is taken as its reciprocal
    float stride;       // checked only: the model folder's stride is kept
    int reserved;       // not read
    float threshold;    // output-stage score threshold, strictly between 0 and 1
    int max_width;      // widest accepted image
    int max_height;     // tallest accepted image

    PARAM_DET_CAS_DL()
        : min_face_size(30),
          max_face_size(1000),
          scale_factor(0.709f),
          stride(2.0f),
          reserved(2),
          threshold(0.5f),
          max_width(4000),
          max_height(3000) {}
};

// Worker threads per stage in the pooled mode (-2): 1 to TF_MAX_WORKER_THREADS.
struct PARAM_LOCAL_DET_CAS_DL {
    int threads;
};
// The largest worker count per stage SetParam accepts (each worker holds its own network copy).
constexpr int TF_MAX_WORKER_THREADS = 64;

// A rectangle of the raw-buffer interface, laid out as an OpenCV integer rectangle.
struct RECT_DET_DL {
    int x;
    int y;
    int width;
    int height;
};

namespace mtcnn {
class CascadeDetector;
} // namespace mtcnn

// Result codes.
enum TierFinderResult {
    TF_OK = 0,
    TF_ERR_NO_DETECTOR = 20301,
    TF_ERR_MEMORY_LOAD = 20302,
    TF_ERR_PARAM_FILE = 20303,
    TF_ERR_STAGE_BUILD = 20304,
    TF_ERR_NOT_LOADED = 20305,
    TF_ERR_BAD_PARAM = 20306,
    TF_ERR_BAD_INPUT = 20307,
    TF_ERR_IMAGE_SIZE = 20308,
    TF_ERR_NO_IMAGE = 20309,
    TF_ERR_OUTPUT_SHAPE = 20310,
    TF_ERR_RUN = 20311,
    TF_ERR_CHANNELS = 20312,
    TF_ERR_NO_EXTRA = 20314,
    TF_ERR_DEPTH = 20315,
};

// The detector object. One thread at a time; no exception leaves its methods.
class TIERFINDER_API ITierFinder {
public:
    ITierFinder();
    ~ITierFinder();
    ITierFinder(const ITierFinder&) = delete;
    ITierFinder& operator=(const ITierFinder&) = delete;

    // Four lines: name, version, "Time: ", build date and time.
    const char* GetVersion();

    // Loads the model folder dir. mode -2: worker pools per stage; other negative modes: calling
    // thread on the CPU; 0 or more: the ArmGPU device type. name is not read.
    int LoadModel(char* dir, int mode, const char* name, const std::vector<int>& cores);
    // Loading from memory is not supported: 20302.
    int ModelLoad(const char* data, int mode, const char* name, const std::vector<int>& cores);
    // 1 when no model is loaded, else 0.
    int Empty();

    int GetParam(PARAM_DET_CAS_DL& out);
    int SetParam(const PARAM_DET_CAS_DL& in);
    int GetParam(PARAM_LOCAL_DET_CAS_DL& out);
    // 20304 for a count below 1 or above TF_MAX_WORKER_THREADS, before any thread starts.
    int SetParam(const PARAM_LOCAL_DET_CAS_DL& in);

    // count: capacity of rects (and scores) on entry, faces written on return. scores and extra
    // may be null. With use_rois the output stage alone runs inside the regions rois.
    int DoDetection(const cv::Mat& image, cv::Rect* rects, int& count, float* scores, float* extra,
                    const std::vector<cv::Rect>& rois, bool use_rois);
    // Raw 8-bit buffer: BGR interleaved when color, else gray; rows back to back.
    int DoDetection(unsigned char* data, int width, int height, bool color, RECT_DET_DL* rects, int& count,
                    float* scores, float* extra, const std::vector<RECT_DET_DL>& rois, bool use_rois);
    // Scores n caller boxes through every stage: one score and one flag per box.
    int GetScore(const cv::Mat& image, const cv::Rect* boxes, int n, float* scores, int* flags);
    // Returns the best candidate even when no face passes the thresholds.
    int DoDetectionAtLeastOneReturn(const cv::Mat& image, cv::Rect* rects, int& count, float* scores, float* extra);
    // Key points (x, y pairs) of the faces returned by the last detection, in output order.
    int GetKeyPoints(std::vector<std::vector<float>>& out);

private:
    mtcnn::CascadeDetector* detector_;
};
