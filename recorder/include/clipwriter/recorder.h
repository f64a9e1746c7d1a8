// The recorder behind the "clipwriter" script module: NV21 frames into an H.264 MP4 file.
//
// One recording at a time, kept in module-wide state. The three calls are meant for one thread
// (the script's); they return nothing and report problems as log lines (domain 0xF103).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace clipwriter {

// Creates and starts the encoder, creates a fresh file beside `path` (PATH.tmpXXXXXX, mode 0600,
// or the permissions of the file at path) and starts the MP4 muxer on it. Refused with a log line
// while a recording exists.
void InitRecorder(int32_t width, int32_t height, double frameRate, const std::string& path);

// Hands one NV21 frame (width x height x 3 / 2 bytes) to the encoder, or the end of the stream
// when isEnd is 1. frameTime is not used: time stamps come from the recorder's clock.
void PushFrameData(const void* data, size_t length, int64_t frameTime, int32_t isEnd);

// Ends the stream when the script did not, waits (about 2 s at most) for the encoder's last
// output, then destroys the encoder and finishes the file: a whole recording is renamed to `path`;
// one that is not (a failed write, no frame) is removed with a log line, `path` left as it was.
void ReleaseRecorder();

// For tests and benchmarks: waits up to timeoutMs for the encoder to offer an input block.
bool WaitForInputBuffer(int timeoutMs);

} // namespace clipwriter
