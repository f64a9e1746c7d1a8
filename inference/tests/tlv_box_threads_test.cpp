// TLV boxes appended to one file from several threads at once: every box arrives whole.
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/support.h"
#include "tlv_box.h"

TEST(TlvBoxThreads, AppendsToOneFileAreNeverLost) {
    test_support::TempDir dir;
    const std::string path = dir.file("boxes");
    constexpr int kThreads = 8;
    constexpr int kBoxes = 25;
    std::vector<int> failed(kThreads, 0);
    test_support::captureStdout([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kBoxes; ++i) {
                    tlv::TlvBox box;
                    const bool ok = box.putStartValue(0, 0) &&
                                    box.putNumbericalValue<int>(1, tlv::TLV_TYPE_INT32, t * kBoxes + i) &&
                                    box.putEndValue(255, 255) && tlv::tlvEncode(path, box);
                    if (!ok) ++failed[t];
                }
            });
        }
        for (std::thread& th : threads) th.join();
    });
    EXPECT_EQ(failed, std::vector<int>(kThreads, 0));

    // The file is the boxes one after another; each value once.
    const std::vector<unsigned char> bytes = test_support::readFile(path);
    std::set<int> values;
    size_t at = 0;
    int boxes = 0;
    while (at < bytes.size()) {
        tlv::TlvBox box;
        int value = -1;
        ASSERT_TRUE(box.read(bytes.data() + at, bytes.size() - at)) << "box " << boxes;
        ASSERT_TRUE(box.unpack(box.getPackedBuffer(), box.getPackedBytes()));
        ASSERT_TRUE(box.getNumbericalValue(1, value));
        values.insert(value);
        at += box.getStorageBytes();
        ++boxes;
    }
    EXPECT_EQ(boxes, kThreads * kBoxes);
    EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kBoxes));
}
