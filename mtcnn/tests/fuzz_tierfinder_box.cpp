// Fuzzes the candidate list utilities with arbitrary boxes, offsets and key points.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "face_box.h"

using namespace mtcnn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t per = 10 * sizeof(float);
    std::vector<QmFace> faces;
    // Each 40-byte record becomes ten floats; trailing bytes short of a record are dropped and at
    // most 64 faces are built.
    for (size_t off = 0; off + per <= size && faces.size() < 64; off += per) {
        float v[10];
        std::memcpy(v, data + off, per);
        QmFace f;
        f.x1 = v[0];
        f.y1 = v[1];
        f.x2 = v[2];
        f.y2 = v[3];
        for (int i = 0; i < 4; ++i) f.reg[i] = v[4 + i];
        f.score = v[8];
        f.mask = v[9];
        // The key points reuse the first two offset values, so they get arbitrary floats too.
        f.keypoints = {v[4], v[5]};
        faces.push_back(f);
    }
    // The first two bytes set the image size in steps of 8, from 1 to 2041; with too few bytes the
    // sizes fall back to 640 x 480.
    const int width = size > 0 ? 1 + data[0] * 8 : 640;
    const int height = size > 1 ? 1 + data[1] * 8 : 480;
    // The copy goes through suppression and the other list steps, while the untouched list goes to
    // bound_faces; the harness only looks for crashes, and every result is thrown away.
    std::vector<QmFace> a = faces;
    nms_cpu(a, "iou", 0.5f);
    nms_cpu(a, "min", 0.7f);
    calibrate_faces(a);
    rect_faces(a);
    keypt_faces(a);
    judge_faces(a, width, height);
    for (const QmFace& f : a) (void)ConvertBoxToSquare(f, width, height);
    bound_faces(faces, width, height);
    for (const QmFace& f : faces) {
        cv::Rect r = ConvertBoxToSquare(f, width, height);
        (void)r;
        (void)bbox_IoB(width, height, f);
    }
    return 0;
}
