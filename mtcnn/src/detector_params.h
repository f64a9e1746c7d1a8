// Parameter records of the cascade detector and its stages.
#pragma once

#include <vector>

namespace mtcnn {

struct ParamUsr {
    float threshold = -1.0f; // -1: not yet set
    int min_face_size = 30;
    int max_face_size = 1000;
    float scale_factor = 0.709f;
    float stride = 2.0f;
    int max_width = 4000;
    int max_height = 3000;
    std::vector<int> cores;
};

struct ParamThreads {
    int pnet_threads = 3;
    int rnet_threads = 3;
    int onet_threads = 3;
};

struct ParamPNet {
    int batch = 512;
    float threshold = 0;
    int cellsize = 12;
};

struct ParamRNet {
    int batch = 512;
    float threshold = 0;
};

struct ParamONet {
    int batch = 512;
    float threshold = 0;
    bool have_angle = false;
    bool have_keypnt = false;
    bool have_mask = false;
    bool have_confidence = false;
};

constexpr int kPooledMode = -2;

} // namespace mtcnn
