// Internal tensor record and layout helpers.
#ifndef MNN_CORE_TENSORUTILS_HPP
#define MNN_CORE_TENSORUTILS_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <MNN/Tensor.hpp>

#include "MNN_generated.h"

namespace MNN {
class Backend;

// The record every tensor carries: memory layout, role in a session, backend and name.
struct Tensor::InsideDescribe {
    // Memory layout: NCHW, NHWC or NC4HW4 (channels packed by four, see TensorUtils).
    MNN_DATA_FORMAT dimensionFormat = MNN_DATA_FORMAT_NCHW;
    enum Usage {
        NORMAL,
        INPUT,
        OUTPUT,
        CONSTANT,
    };
    Usage usage = NORMAL;
    // Consumers that have not yet been planned (memory planning).
    int useCount = 0;
    // Backend whose allocator holds the memory, or null.
    Backend* backend = nullptr;
    // Memory allocated by the tensor itself (freed with it).
    bool ownHost = false;
    Tensor::HandleDataType handleType = Tensor::HANDLE_NONE;
    std::string name;
};

// A conversion of 4-byte elements between NC4HW4 and NCHW or 4-D NHWC of the same batch, channel
// and plane: planned once, then run over ranges of channel blocks, in any order, on any thread.
struct PackedConversion {
    bool toPacked = false;    // plain -> NC4HW4 (else NC4HW4 -> plain)
    bool channelLast = false; // the plain side is NHWC
    int batch = 1, channel = 1;
    size_t area = 1;
    size_t blocks() const;
    // Channel blocks [begin, end) (over batch and channel block); pad lanes are written as zero.
    void run(const uint32_t* src, uint32_t* dst, size_t begin, size_t end) const;
    // Positions [first, last) of channel block `block`.
    void runPositions(const uint32_t* src, uint32_t* dst, size_t block, size_t first, size_t last) const;
};

// Batch, channel and per-channel plane of a tensor as its layout sees it.
struct TensorLayout {
    int batch = 1;
    int channel = 1;
    int area = 1;
};

class TensorUtils {
public:
    static Tensor::InsideDescribe* getDescribe(const Tensor* tensor) { return tensor->mDescribe; }
    static MNN_DATA_FORMAT getFormat(const Tensor* tensor) {
        return tensor->mDescribe ? tensor->mDescribe->dimensionFormat : MNN_DATA_FORMAT_NCHW;
    }
    static void setFormat(Tensor* tensor, MNN_DATA_FORMAT format) {
        if (tensor->mDescribe) tensor->mDescribe->dimensionFormat = format;
    }
    static bool isC4(const Tensor* tensor) { return getFormat(tensor) == MNN_DATA_FORMAT_NC4HW4; }
    // Whether the tensor holds int32 values in memory (the index and size inputs shape rules read).
    static bool hasInt32Values(const Tensor* tensor) {
        return tensor->getType().code == halide_type_int && tensor->getType().bits == 32 &&
               tensor->host<int32_t>() != nullptr;
    }

    // Copies dimensions and element type (and the layout when copyFormat is set).
    static void copyShape(const Tensor* source, Tensor* dest, bool copyFormat = false);
    // Sets the dimensions (extents) and row-major strides; false (nothing changed) for more
    // than MNN_MAX_TENSOR_DIM dimensions or a negative extent.
    static bool setShape(Tensor* tensor, const std::vector<int>& dims);
    // Recomputes row-major strides from the extents.
    static void setLinearLayout(Tensor* tensor);
    // The shape in the other dimension order: a 4-D shape is permuted between NHWC and NCHW when
    // the two orders differ; any other shape is returned as it is.
    static std::vector<int> reorderShape(std::vector<int> shape, bool fromNhwc, bool toNhwc);

    // Batch, channel, plane: NCHW and NC4HW4 read N, C, rest; a 4-D NHWC tensor reads N, H*W, C;
    // NHWC tensors of other ranks are row-major like NCHW.
    static TensorLayout layout(const Tensor* tensor);

    // Elements the memory holds, channels rounded up to 4 for NC4HW4.
    static size_t getRawElements(const Tensor* tensor);
    // Bytes the memory holds (getRawElements times element bytes), at least 4.
    static size_t getRawSize(const Tensor* tensor);

    // Copies element values between tensors of equal element count and element size, converting
    // between NCHW, NHWC and NC4HW4 (NC4HW4 pad lanes are written as 0). False on mismatch or
    // missing memory.
    static bool convertLayout(const Tensor* source, Tensor* dest);
    // Fills *plan and returns true when source -> dest is a PackedConversion.
    static bool planPackedConversion(const Tensor* source, const Tensor* dest, PackedConversion* plan);

    // Drops the description record (the tensor then has no name and reads as NCHW).
    static void dropDescribe(Tensor* tensor);
};
} // namespace MNN

#endif
