/*
 * MarlinNet passes each call and its return code unchanged to its marlin_ member. This lets
 * AnalyzeBase drive a loaded model through the AnalyzeNet pointer it holds.
 */
#include "faceanalyze/AnalyzeNet.h"

namespace qmFaceAnalyze {

// AnalyzeBase always constructs it with 0 threads and an empty core list.
MarlinNet::MarlinNet(DeviceType device, int threads, const std::vector<int>& cores) : marlin_(device, threads, cores) {}

int MarlinNet::InitModelMem(const unsigned char* data, size_t size) {
    return marlin_.InitModelMem(data, size);
}
int MarlinNet::InitModelMem(const unsigned char* data) {
    return marlin_.InitModelMem(data);
}
int MarlinNet::InitModelFile(const char* path) {
    return marlin_.InitModelFile(path);
}
int MarlinNet::PushImg(unsigned char* data, int width, int height, ColorType colour) {
    return marlin_.PushImg(data, width, height, colour);
}
int MarlinNet::Forward() {
    return marlin_.Forward();
}
int MarlinNet::GetOutput(std::vector<std::vector<int>>& shapes, std::vector<float*>& data) {
    return marlin_.GetOutput(shapes, data);
}
int MarlinNet::GetOutput(std::map<const char*, feature>& features) {
    return marlin_.GetOutput(features);
}
int MarlinNet::GetInputShape(std::vector<int>& shape) {
    return marlin_.GetInputShape(shape);
}

} // namespace qmFaceAnalyze
