// Tensor shapes, names, host copies and layout conversion.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>
#include <algorithm>

#include <MNN/Tensor.hpp>

#include "core/TensorUtils.hpp"
#include "support/OpRunner.hpp"

using namespace MNN;

namespace {
// Allocates getRawSize bytes, which include NC4HW4 pad lanes, all zeroed by calloc. The
// description's ownHost flag is set on the buffer.
std::unique_ptr<Tensor> makeTensor(const std::vector<int>& shape, MNN_DATA_FORMAT format) {
    std::unique_ptr<Tensor> t(new Tensor((int)shape.size()));
    TensorUtils::setShape(t.get(), shape);
    TensorUtils::setFormat(t.get(), format);
    t->buffer().host = (uint8_t*)calloc(TensorUtils::getRawSize(t.get()), 1);
    TensorUtils::getDescribe(t.get())->ownHost = true;
    return t;
}
} // namespace

TEST(Tensor, HostCopyFromCaffeToTensorflowPermutesShape) {
    std::unique_ptr<Tensor> caffe(Tensor::create<float>({2, 3, 4, 5}, nullptr, Tensor::CAFFE));
    ASSERT_NE(caffe, nullptr);
    // Each element's value is its own NCHW index, 0 to 119.
    std::iota(caffe->host<float>(), caffe->host<float>() + caffe->elementSize(), 0.0f);
    // Builds a host tensor in TENSORFLOW dimension order from the CAFFE one, so {2,3,4,5} as
    // N,C,H,W becomes {2,4,5,3}.
    Tensor tf(caffe.get(), Tensor::TENSORFLOW);
    EXPECT_EQ(tf.shape(), (std::vector<int>{2, 4, 5, 3}));
    EXPECT_EQ(tf.channel(), 3);
    EXPECT_EQ(tf.height(), 4);
    // Trace of the check below: the NHWC index ((1*4+2)*5+3)*3+1 = 100 must hold the NCHW element
    // at ((1*3+1)*4+2)*5+3 = 93, whose value is 93.
    ASSERT_TRUE(caffe->copyToHostTensor(&tf));
    // NHWC element (n=1, h=2, w=3, c=1) equals NCHW (1, 1, 2, 3).
    EXPECT_EQ(tf.host<float>()[((1 * 4 + 2) * 5 + 3) * 3 + 1], caffe->host<float>()[((1 * 3 + 1) * 4 + 2) * 5 + 3]);
    // The layout-derived tensor starts without a name.
    EXPECT_TRUE(tf.name().empty());
}

TEST(Tensor, NC4HW4RoundTripWithOddChannels) {
    auto c4 = makeTensor({2, 5, 3, 2}, MNN_DATA_FORMAT_NC4HW4);
    // 5 channels round up to 8, so the raw buffer holds 2*8*3*2 = 96 floats for 60 logical
    // elements.
    EXPECT_EQ(TensorUtils::getRawElements(c4.get()), (size_t)(2 * 8 * 3 * 2));
    std::unique_ptr<Tensor> plain(Tensor::create<float>({2, 5, 3, 2}, nullptr, Tensor::CAFFE));
    // Values start at 1 so that none can be mistaken for a zero pad lane.
    std::iota(plain->host<float>(), plain->host<float>() + plain->elementSize(), 1.0f);
    ASSERT_TRUE(c4->copyFromHostTensor(plain.get()));
    // Channel 6 of batch 1 (pad lane) is zero; channel 4 sits in the second block, lane 0.
    const float* raw = c4->host<float>();
    const int area = 6;
    // Batch 1, block 1 (channels 4 to 7), position 0, lane 0 is raw index ((1*2+1)*6+0)*4 = 72. It
    // must equal plain[(1*5+4)*6] = plain[54], whose value is 55.
    EXPECT_EQ(raw[((1 * 2 + 1) * area + 0) * 4 + 0], plain->host<float>()[(1 * 5 + 4) * area]);
    // Lane 2 of that block is channel 6, past the 5 real channels.
    EXPECT_EQ(raw[((1 * 2 + 1) * area + 0) * 4 + 2], 0.0f);
    std::unique_ptr<Tensor> back(Tensor::create<float>({2, 5, 3, 2}, nullptr, Tensor::CAFFE));
    ASSERT_TRUE(c4->copyToHostTensor(back.get()));
    // Copying back drops the pad lanes and must return every NCHW value exactly.
    for (int i = 0; i < plain->elementSize(); ++i) {
        ASSERT_EQ(back->host<float>()[i], plain->host<float>()[i]) << i;
    }
}

TEST(Tensor, CopyRefusesMismatchedCounts) {
    std::unique_ptr<Tensor> a(Tensor::create<float>({1, 3, 4, 4}, nullptr, Tensor::CAFFE));
    std::unique_ptr<Tensor> b(Tensor::create<float>({1, 3, 4, 5}, nullptr, Tensor::CAFFE));
    std::unique_ptr<Tensor> i(Tensor::create<int8_t>({1, 3, 4, 4}, nullptr, Tensor::CAFFE));
    // Element counts differ (48 against 60), and the copy fails in either direction.
    EXPECT_FALSE(a->copyToHostTensor(b.get()));
    EXPECT_FALSE(b->copyFromHostTensor(a.get()));
    // Same count but float against int8 also fails, as does a null destination.
    EXPECT_FALSE(a->copyToHostTensor(i.get()));
    EXPECT_FALSE(a->copyToHostTensor(nullptr));
}

// The name lives in the tensor's description record, and both setName overloads store into it.
TEST(Tensor, NamesNeedADescriptionRecord) {
    Tensor t(4);
    EXPECT_TRUE(t.name().empty());
    t.setName("alpha");
    EXPECT_EQ(t.name(), "alpha");
    t.setName(std::string("beta"));
    EXPECT_EQ(t.name(), "beta");
    // Once the record is dropped, setName has nowhere to write, so the name reads back empty.
    TensorUtils::dropDescribe(&t);
    t.setName("gamma");
    EXPECT_TRUE(t.name().empty());
}

TEST(Tensor, ConvertTensorOpNc4hw4ToNhwc) {
    // 6 channels fill one and a half blocks, so the conversion must handle a partly used second
    // block.
    std::unique_ptr<Tensor> plain(Tensor::create<float>({1, 6, 2, 3}, nullptr, Tensor::CAFFE));
    std::iota(plain->host<float>(), plain->host<float>() + plain->elementSize(), 0.0f);
    OpT op;
    op.type = OpType_ConvertTensor;
    op.main.type = OpParameter_TensorConvertInfo;
    auto info = new TensorConvertInfoT;
    info->source = MNN_DATA_FORMAT_NC4HW4;
    info->dest = MNN_DATA_FORMAT_NHWC;
    op.main.value = info;
    // runOp builds and runs the op on the CPU. The result carries a status code, the output
    // tensors and their formats.
    auto result = test::runOp(op, {plain.get()});
    ASSERT_EQ(result.code, NO_ERROR);
    ASSERT_EQ(result.outputs.size(), 1u);
    EXPECT_EQ(result.formats[0], MNN_DATA_FORMAT_NHWC);
    // The check below compares NHWC index (1*3+2)*6+5 with NCHW index (5*2+1)*3+2. Both come to
    // 35, so the value is 35 on both sides.
    EXPECT_EQ(result.outputs[0]->shape(), (std::vector<int>{1, 2, 3, 6}));
    // (h=1, w=2, c=5) in NHWC equals NCHW (c=5, h=1, w=2).
    EXPECT_EQ(result.outputs[0]->host<float>()[(1 * 3 + 2) * 6 + 5], plain->host<float>()[(5 * 2 + 1) * 3 + 2]);
}

// The packed conversions (the ConvertTensor execution, and a session tensor's host copies through its
// backend, which raises its pool between runs) leave exactly the bytes of the generic conversion, in
// both directions and for NCHW and NHWC; the large planes go over 4 threads, cut within channel blocks
// when there are fewer blocks than threads.
TEST(Tensor, PackedConversionsMatchIndexFormulasByteForByte) {
    struct Case {
        MNN_DATA_FORMAT from, to;
    };
    // Each case has the packed NC4HW4 layout on exactly one side, covering packing and unpacking
    // for both plain layouts.
    const Case cases[] = {{MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NC4HW4},
                          {MNN_DATA_FORMAT_NHWC, MNN_DATA_FORMAT_NC4HW4},
                          {MNN_DATA_FORMAT_NC4HW4, MNN_DATA_FORMAT_NCHW},
                          {MNN_DATA_FORMAT_NC4HW4, MNN_DATA_FORMAT_NHWC}};
    const int batch = 2;
    // Areas 1, 15 and 41*97 = 3977 give a tiny plane, a small plane and a large one that is split
    // across threads.
    for (const auto& hw : {std::pair<int, int>{1, 1}, std::pair<int, int>{3, 5}, std::pair<int, int>{41, 97}}) {
        const int height = hw.first, width = hw.second, area = height * width;
        for (const Case& c : cases) {
            // Channels 1 to 9 cover 0 to 3 pad lanes and 1 to 3 channel blocks.
            for (int channels = 1; channels <= 9; ++channels) {
                // Offset of logical element (n, ch, a) of the NCHW shape {2, channels, height, width}.
                auto offsetIn = [&](MNN_DATA_FORMAT f, int n, int ch, int a) -> size_t {
                    // Example: NC4HW4 with 5 channels puts (n=1, ch=4, a=0) at
                    // ((1*2+1)*area+0)*4+0, which is lane 0 of block 1.
                    if (f == MNN_DATA_FORMAT_NHWC) return ((size_t)n * area + a) * channels + ch;
                    if (f == MNN_DATA_FORMAT_NCHW) return ((size_t)n * channels + ch) * area + a;
                    return (((size_t)n * ((channels + 3) / 4) + ch / 4) * area + a) * 4 + ch % 4;
                };
                auto shapeOf = [&](MNN_DATA_FORMAT f) {
                    return f == MNN_DATA_FORMAT_NHWC ? std::vector<int>{2, height, width, channels}
                                                     : std::vector<int>{2, channels, height, width};
                };
                // Source values numbered in logical order; packed pad lanes and every expected pad lane 0.
                auto source = makeTensor(shapeOf(c.from), c.from);
                auto expected = makeTensor(shapeOf(c.to), c.to);
                const size_t rawSource = TensorUtils::getRawElements(source.get());
                const size_t rawDest = TensorUtils::getRawElements(expected.get());
                // Zeroing the whole raw buffer sets pad lanes to 0. The logical loop below never
                // writes them, so expected pad lanes stay 0.
                std::fill(source->host<float>(), source->host<float>() + rawSource, 0.0f);
                std::fill(expected->host<float>(), expected->host<float>() + rawDest, 0.0f);
                for (int n = 0; n < batch; ++n)
                    for (int ch = 0; ch < channels; ++ch)
                        for (int a = 0; a < area; ++a) {
                            // Values start at 1 and are unique, so a misplaced, missing or pad
                            // value shows up as a mismatch.
                            const float v = 1.0f + (float)((n * channels + ch) * area + a);
                            source->host<float>()[offsetIn(c.from, n, ch, a)] = v;
                            expected->host<float>()[offsetIn(c.to, n, ch, a)] = v;
                        }
                // Compares the whole raw destination, pad lanes included, against the reference
                // layout.
                auto check = [&](const Tensor* dest, const char* path, int threads) {
                    for (size_t i = 0; i < rawDest; ++i) {
                        ASSERT_EQ(dest->host<float>()[i], expected->host<float>()[i])
                            << path << " " << (int)c.from << "->" << (int)c.to << " channels " << channels << " area "
                            << area << " threads " << threads << " at " << i;
                    }
                };
                // Destinations start at -7 everywhere, so any element or pad lane a conversion
                // leaves unwritten fails the check.
                auto garbage = [&]() {
                    auto t = makeTensor(shapeOf(c.to), c.to);
                    std::fill(t->host<float>(), t->host<float>() + rawDest, -7.0f);
                    return t;
                };
                auto copied = garbage();
                // The generic conversion is checked against the index formulas first. It then
                // serves as the reference the packed paths must match byte for byte.
                ASSERT_TRUE(TensorUtils::convertLayout(source.get(), copied.get()));
                check(copied.get(), "convertLayout", 1);

                // One thread runs everything on the caller. Four threads split the large planes.
                for (int threads : {1, 4}) {
                    auto dest = garbage();
                    OpT op;
                    op.type = OpType_ConvertTensor;
                    op.main.type = OpParameter_TensorConvertInfo;
                    auto info = new TensorConvertInfoT;
                    info->source = c.from;
                    info->dest = c.to;
                    op.main.value = info;
                    // PackedOp serialises the OpT so the backend can read it as an Op.
                    test::PackedOp packed(op);
                    CPUBackend backend(threads);
                    std::vector<Tensor*> ins{source.get()}, outs{dest.get()};
                    // The backend's creator picks the ConvertTensor execution, and onResize must
                    // succeed before onExecute.
                    std::unique_ptr<Execution> exe(backend.onCreate(ins, outs, packed.get()));
                    ASSERT_NE(exe, nullptr);
                    ASSERT_EQ(exe->onResize(ins, outs), NO_ERROR);
                    // Execution is bracketed by onExecuteBegin and onExecuteEnd, the backend's run
                    // boundaries.
                    backend.onExecuteBegin();
                    ASSERT_EQ(exe->onExecute(ins, outs), NO_ERROR);
                    backend.onExecuteEnd();
                    check(dest.get(), "ConvertTensor", threads);

                    // The packed side as a session tensor in the backend's memory, copied outside a run.
                    const bool intoDevice = c.to == MNN_DATA_FORMAT_NC4HW4;
                    // A four-dimension NC4HW4 tensor whose memory comes from the backend, standing
                    // for a session tensor.
                    Tensor device(4);
                    TensorUtils::setShape(&device, shapeOf(MNN_DATA_FORMAT_NC4HW4));
                    TensorUtils::setFormat(&device, MNN_DATA_FORMAT_NC4HW4);
                    // STATIC memory is allocated outside any run, matching the copy-outside-a-run
                    // case the comment above names.
                    ASSERT_TRUE(backend.onAcquireBuffer(&device, Backend::STATIC));
                    if (intoDevice) {
                        // Prefilling with -7 shows whether copyFromHostTensor writes zero into the
                        // pad lanes.
                        std::fill(device.host<float>(), device.host<float>() + rawDest, -7.0f);
                        ASSERT_TRUE(device.copyFromHostTensor(source.get()));
                        check(&device, "copyFromHostTensor", threads);
                    } else {
                        // Source and device are both NC4HW4 of the same shape here, so a raw copy
                        // of rawSource floats fills the device exactly.
                        std::copy(source->host<float>(), source->host<float>() + rawSource, device.host<float>());
                        auto host = garbage();
                        ASSERT_TRUE(device.copyToHostTensor(host.get()));
                        check(host.get(), "copyToHostTensor", threads);
                    }
                    backend.onReleaseBuffer(&device, Backend::STATIC);
                    // After release, the host pointer is cleared so the stack tensor keeps no
                    // pointer into memory the backend has taken back.
                    device.buffer().host = nullptr;
                }
            }
        }
    }
}

TEST(Tensor, TensorflowHostIntoPackedDeviceAndBack) {
    // 7 channels pack into 2 blocks with one pad lane each.
    auto device = makeTensor({2, 7, 3, 5}, MNN_DATA_FORMAT_NC4HW4);
    // The TENSORFLOW view of the N,C,H,W shape {2,7,3,5} has the shape {2,3,5,7}.
    Tensor nhwc(device.get(), Tensor::TENSORFLOW);
    EXPECT_EQ(nhwc.shape(), (std::vector<int>{2, 3, 5, 7}));
    // Each NHWC element holds its own NHWC index.
    for (int i = 0; i < nhwc.elementSize(); ++i) nhwc.host<float>()[i] = (float)i;
    ASSERT_TRUE(device->copyFromHostTensor(&nhwc));
    Tensor nchw(device.get(), Tensor::CAFFE);
    ASSERT_TRUE(device->copyToHostTensor(&nchw));
    // The round trip through the packed tensor must land each NHWC element at its NCHW place.
    for (int n = 0; n < 2; ++n)
        for (int c = 0; c < 7; ++c)
            for (int h = 0; h < 3; ++h)
                for (int w = 0; w < 5; ++w)
                    ASSERT_EQ(nchw.host<float>()[((n * 7 + c) * 3 + h) * 5 + w],
                              nhwc.host<float>()[((n * 3 + h) * 5 + w) * 7 + c]);
}

// size(): bytes of the extents' product, 0 with a zero or negative extent, 0x7fffffff when the
// product passes it (in any order of the extents), for 4 extents and other counts.
TEST(Tensor, SizeSaturatesAndRefusesNonPositiveExtents) {
    struct Case {
        std::vector<int> extents;
        int bits;
        int bytes;
    };
    // 0x7fffffff is the largest int and the cap that size() saturates to.
    const int big = 0x7fffffff;
    // Examples: {2,3,4,5} at 32 bits is 120*4 = 480. 65536*32767 bytes is 2147418112, which is
    // 65535 under the cap, while 65536*32768 is 2^31 and saturates. {65536,8192} at 4 bytes is
    // 2^31 and saturates. An empty extent list is one element of 4 bytes. {big,big,big,0} is 0
    // even though the earlier extents overflow.
    const Case cases[] = {
        {{2, 3, 4, 5}, 32, 480},
        {{1, 1, 1, 1}, 8, 1},
        {{2, 0, 4, 5}, 32, 0},
        {{2, 3, -4, 5}, 32, 0},
        {{big, big, big, 0}, 32, 0},
        {{big, 2, 1, 1}, 8, big},
        {{1, 1, 65536, 32768}, 8, big},
        {{1, 1, 65536, 32767}, 8, big - 65535},
        {{65536, 8192, 1, 1}, 32, big},
        {{big, big, big, big}, 32, big},
        {{-1, -1, 1, 1}, 32, 0},
        {{7}, 32, 28},
        {{3, 5, 7}, 16, 210},
        {{big, big, big}, 32, big},
        {{2, 3, 0}, 32, 0},
        {{1, 2, 3, 4, 5, 6}, 32, 2880},
        {{big, -1, 2, 2, 2}, 32, 0},
        {{}, 32, 4},
    };
    for (const Case& c : cases) {
        Tensor t((int)c.extents.size());
        // Extents are written straight into dim, so negative and zero values reach size()
        // unchanged.
        for (size_t i = 0; i < c.extents.size(); ++i) t.buffer().dim[i].extent = c.extents[i];
        // Bits set the element width: 8 bits is 1 byte, 16 bits is 2, so {3,5,7} at 16 bits is
        // 105*2 = 210.
        t.buffer().type = halide_type_t(halide_type_float, (uint8_t)c.bits);
        EXPECT_EQ(t.size(), c.bytes) << testing::PrintToString(c.extents) << " of " << c.bits << " bits";
    }
}
