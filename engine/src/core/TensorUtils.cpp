// Tensor layout helpers: shapes, raw sizes and conversion between NCHW, NHWC and NC4HW4.
#include "core/TensorUtils.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "compute/LayoutKernels.hpp"
#include "core/Macro.h"

namespace MNN {

// Dimensions, type and extents are copied, but strides are recomputed as row-major rather than
// copied. The layout format is copied only when copyFormat is set.
void TensorUtils::copyShape(const Tensor* source, Tensor* dest, bool copyFormat) {
    auto& src = source->buffer();
    auto& dst = dest->buffer();
    dst.dimensions = src.dimensions;
    dst.type = src.type;
    for (int i = 0; i < src.dimensions; ++i) {
        dst.dim[i].extent = src.dim[i].extent;
    }
    setLinearLayout(dest);
    if (copyFormat && dest->mDescribe != nullptr) {
        dest->mDescribe->dimensionFormat = getFormat(source);
    }
}

// On false the tensor is left untouched: every check runs before any field is written.
bool TensorUtils::setShape(Tensor* tensor, const std::vector<int>& dims) {
    if (dims.size() > MNN_MAX_TENSOR_DIM) return false;
    for (int d : dims) {
        if (d < 0) return false;
    }
    auto& buffer = tensor->buffer();
    buffer.dimensions = (int)dims.size();
    for (size_t i = 0; i < dims.size(); ++i) {
        buffer.dim[i].extent = dims[i];
    }
    setLinearLayout(tensor);
    return true;
}

// Row-major strides from the last dimension; [2,3,4] gives 12, 4, 1. The running product saturates
// at 0x7fffffff so strides stay positive int32. Strides ignore NC4HW4 channel padding.
void TensorUtils::setLinearLayout(Tensor* tensor) {
    auto& buffer = tensor->buffer();
    int64_t size = 1;
    for (int i = buffer.dimensions - 1; i >= 0; --i) {
        buffer.dim[i].stride = (int32_t)size;
        size *= buffer.dim[i].extent;
        if (size > 0x7fffffff) size = 0x7fffffff;
    }
}

// Only 4-D shapes are reordered: NHWC [1,8,8,3] becomes NCHW [1,3,8,8], and the reverse maps it
// back.
std::vector<int> TensorUtils::reorderShape(std::vector<int> shape, bool fromNhwc, bool toNhwc) {
    if (shape.size() != 4 || fromNhwc == toNhwc) return shape;
    if (fromNhwc) return {shape[0], shape[3], shape[1], shape[2]};
    return {shape[0], shape[2], shape[3], shape[1]};
}

static int clampInt(int64_t v) {
    return v > 0x7fffffff ? 0x7fffffff : (int)v;
}

TensorLayout TensorUtils::layout(const Tensor* tensor) {
    TensorLayout result;
    auto& buffer = tensor->buffer();
    const int dims = buffer.dimensions;
    // A 4-D NHWC tensor takes channel from the last axis and area from H*W. Every other tensor
    // uses dim 0 as batch, dim 1 as channel and the product of the rest as area. Missing axes keep
    // TensorLayout's defaults, and area is 1 below 3 dimensions.
    if (dims == 4 && getFormat(tensor) == MNN_DATA_FORMAT_NHWC) {
        result.batch = buffer.dim[0].extent;
        result.area = clampInt((int64_t)buffer.dim[1].extent * buffer.dim[2].extent);
        result.channel = buffer.dim[3].extent;
        return result;
    }
    if (dims >= 1) result.batch = buffer.dim[0].extent;
    if (dims >= 2) result.channel = buffer.dim[1].extent;
    int64_t area = 1;
    for (int i = 2; i < dims; ++i) {
        area = (int64_t)clampInt(area * buffer.dim[i].extent);
    }
    result.area = (int)area;
    return result;
}

// Counts stored elements, including NC4HW4 channel padding. NC4HW4 [1,3,8,8] gives 1*4*8*8 = 256
// rather than 192. A packed tensor with fewer than 2 dimensions is charged one 4-lane block. Any
// zero or negative extent gives 0.
size_t TensorUtils::getRawElements(const Tensor* tensor) {
    auto& buffer = tensor->buffer();
    const bool c4 = isC4(tensor);
    // Saturates instead of wrapping for hostile shapes.
    const size_t cap = (size_t)1 << 62;
    size_t count = 1;
    for (int i = 0; i < buffer.dimensions; ++i) {
        size_t e = (size_t)(buffer.dim[i].extent < 0 ? 0 : buffer.dim[i].extent);
        if (c4 && i == 1) e = roundUp(e, 4);
        if (e == 0) return 0;
        count = count > cap / e ? cap : count * e;
    }
    if (c4 && buffer.dimensions < 2) {
        count = count > cap / 4 ? cap : count * 4;
    }
    return count;
}

size_t TensorUtils::getRawSize(const Tensor* tensor) {
    const size_t elements = getRawElements(tensor);
    const size_t bytes = (size_t)tensor->buffer().type.bytes();
    size_t total = elements > ((size_t)1 << 62) / (bytes ? bytes : 1) ? ((size_t)1 << 62) : elements * bytes;
    // The 4-byte floor matches allocHost, which never hands out less.
    return total < 4 ? 4 : total;
}

namespace {
// Offset (in elements) of logical element (n, c, a) in a tensor's memory.
struct Addresser {
    MNN_DATA_FORMAT format;
    bool nhwc4d;
    TensorLayout l;
    // Example with channel 6 and area 4, element (0,5,2): NC4HW4 has 2 channel blocks and gives
    // ((0*2+1)*4+2)*4+1 = 25; NCHW gives (0*6+5)*4+2 = 22; 4-D NHWC gives (0*4+2)*6+5 = 17.
    size_t offset(int n, int c, int a) const {
        if (format == MNN_DATA_FORMAT_NC4HW4) {
            const int c4 = divUp(l.channel, 4);
            return ((((size_t)n * c4 + c / 4) * l.area + a) * 4) + (c % 4);
        }
        if (nhwc4d) {
            return ((size_t)n * l.area + a) * l.channel + c;
        }
        return ((size_t)n * l.channel + c) * l.area + a;
    }
};

template <typename T>
void convertTyped(const Addresser& s, const T* src, const Addresser& d, T* dst, size_t total) {
    const bool sameShape = s.l.batch == d.l.batch && s.l.channel == d.l.channel && s.l.area == d.l.area;
    if (sameShape) {
        const TensorLayout& l = s.l;
        for (int n = 0; n < l.batch; ++n) {
            for (int c = 0; c < l.channel; ++c) {
                for (int a = 0; a < l.area; ++a) {
                    dst[d.offset(n, c, a)] = src[s.offset(n, c, a)];
                }
            }
        }
        return;
    }
    // Different splits of the same element count: walk the canonical (row-major) order of both.
    for (size_t i = 0; i < total; ++i) {
        size_t si = i;
        const int sa = (int)(si % s.l.area);
        si /= s.l.area;
        const int sc = (int)(si % s.l.channel);
        const int sn = (int)(si / s.l.channel);
        size_t di = i;
        const int da = (int)(di % d.l.area);
        di /= d.l.area;
        const int dc = (int)(di % d.l.channel);
        const int dn = (int)(di / d.l.channel);
        dst[d.offset(dn, dc, da)] = src[s.offset(sn, sc, sa)];
    }
}
} // namespace

namespace {
// Batch, channel and plane of a tensor whose plain side may be 4-D NHWC; false for empty shapes.
bool packedPlanes(const Tensor* t, bool nhwc, PackedConversion& p) {
    // The nhwc flag is set only for the plain side when it is 4-D NHWC; the packed side is always
    // read as N, C, then the rest.
    const auto& b = t->buffer();
    if (b.dimensions < 2) return false;
    for (int i = 0; i < b.dimensions; ++i)
        if (b.dim[i].extent <= 0) return false;
    p.batch = b.dim[0].extent;
    if (nhwc) {
        p.area = (size_t)b.dim[1].extent * b.dim[2].extent;
        p.channel = b.dim[3].extent;
        return true;
    }
    p.channel = b.dim[1].extent;
    p.area = 1;
    for (int i = 2; i < b.dimensions; ++i) p.area *= (size_t)b.dim[i].extent;
    return true;
}
} // namespace

// One block is four channel lanes of one batch across the whole plane, so work can be split by
// block ranges [begin, end).
size_t PackedConversion::blocks() const {
    return (size_t)batch * divUp(channel, 4);
}

void PackedConversion::run(const uint32_t* src, uint32_t* dst, size_t begin, size_t end) const {
    if (area != 1) {
        for (size_t block = begin; block < end; ++block) runPositions(src, dst, block, 0, area);
        return;
    }
    // One position: both sides hold a batch's channels in order, the packed side with pad lanes.
    const size_t c4 = (size_t)divUp(channel, 4);
    for (size_t block = begin; block < end;) {
        const size_t n = block / c4, cb = block % c4, blocks = std::min(end - block, c4 - cb);
        const size_t plain = n * channel + cb * 4, values = std::min(blocks * 4, (size_t)channel - cb * 4);
        if (toPacked) {
            std::memcpy(dst + block * 4, src + plain, values * 4);
            std::memset(dst + block * 4 + values, 0, (blocks * 4 - values) * 4);
        } else {
            std::memcpy(dst + plain, src + block * 4, values * 4);
        }
        block += blocks;
    }
}

void PackedConversion::runPositions(const uint32_t* src, uint32_t* dst, size_t block, size_t first, size_t last) const {
    const int c4 = divUp(channel, 4);
    const int n = (int)(block / c4), cb = (int)(block % c4);
    // lanes is the number of real channels in this block; with channel 6 and cb 1, it is 2.
    const int lanes = std::min(4, channel - cb * 4);
    uint32_t* packedOut = dst + (block * area + first) * 4;
    const uint32_t* packedIn = src + (block * area + first) * 4;
    const size_t count = last - first;
    if (channelLast) {
        const size_t plain = ((size_t)n * area + first) * channel + cb * 4;
        if (toPacked)
            compute::packPixels(src + plain, (size_t)channel, lanes, packedOut, count);
        else
            compute::unpackPixels(packedIn, dst + plain, (size_t)channel, lanes, count);
        return;
    }
    const size_t plain = ((size_t)n * channel + cb * 4) * area + first;
    if (toPacked)
        compute::packRows(src + plain, area, lanes, packedOut, count);
    else
        compute::unpackRows(packedIn, dst + plain, area, lanes, count);
}

bool TensorUtils::planPackedConversion(const Tensor* source, const Tensor* dest, PackedConversion* plan) {
    if (source->buffer().type.bytes() != 4 || dest->buffer().type.bytes() != 4) return false;
    const MNN_DATA_FORMAT sf = getFormat(source);
    const MNN_DATA_FORMAT df = getFormat(dest);
    PackedConversion p;
    p.toPacked = df == MNN_DATA_FORMAT_NC4HW4;
    if ((sf == MNN_DATA_FORMAT_NC4HW4) == p.toPacked) return false;
    const Tensor* plain = p.toPacked ? source : dest;
    const MNN_DATA_FORMAT pf = p.toPacked ? sf : df;
    p.channelLast = pf == MNN_DATA_FORMAT_NHWC;
    // The plain side must be NCHW, or NHWC with exactly 4 dimensions, because only then does
    // packedPlanes read its channel correctly.
    if (pf != MNN_DATA_FORMAT_NCHW && !(p.channelLast && plain->dimensions() == 4)) return false;
    PackedConversion other;
    if (!packedPlanes(source, p.toPacked && p.channelLast, p)) return false;
    if (!packedPlanes(dest, p.channelLast && !p.toPacked, other)) return false;
    // Both sides must agree on batch, channel and plane; packedPlanes has already refused any zero
    // or negative extent.
    if (p.batch != other.batch || p.channel != other.channel || p.area != other.area) return false;
    *plan = p;
    return true;
}

bool TensorUtils::convertLayout(const Tensor* source, Tensor* dest) {
    if (source == nullptr || dest == nullptr) return false;
    if (source->buffer().host == nullptr || dest->buffer().host == nullptr) return false;
    const int bytes = source->buffer().type.bytes();
    if (bytes != dest->buffer().type.bytes() || bytes <= 0) return false;
    const size_t total = (size_t)source->elementSize();
    if (total != (size_t)dest->elementSize()) return false;
    const MNN_DATA_FORMAT sf = getFormat(source);
    const MNN_DATA_FORMAT df = getFormat(dest);
    Addresser s{sf, sf == MNN_DATA_FORMAT_NHWC && source->dimensions() == 4, layout(source)};
    Addresser d{df, df == MNN_DATA_FORMAT_NHWC && dest->dimensions() == 4, layout(dest)};
    if (total == 0) return true;
    const bool plainS = sf != MNN_DATA_FORMAT_NC4HW4 && !s.nhwc4d;
    const bool plainD = df != MNN_DATA_FORMAT_NC4HW4 && !d.nhwc4d;
    // A byte copy is enough when neither side is packed or 4-D NHWC, or when format and shape
    // match exactly. It copies the smaller raw size.
    if ((plainS && plainD) || (sf == df && source->shape() == dest->shape())) {
        memcpy(dest->buffer().host, source->buffer().host, std::min(getRawSize(source), getRawSize(dest)));
        return true;
    }
    PackedConversion packed;
    if (planPackedConversion(source, dest, &packed)) {
        packed.run(source->host<uint32_t>(), dest->host<uint32_t>(), 0, packed.blocks());
        return true;
    }
    // The generic path writes only real channels, so pad lanes are zeroed first when the channel
    // count is not a multiple of 4.
    if (df == MNN_DATA_FORMAT_NC4HW4 && (d.l.channel % 4) != 0) {
        memset(dest->buffer().host, 0, getRawSize(dest));
    }
    // The element width picks the copy type; widths other than 1, 2, 4 and 8 return false.
    switch (bytes) {
        case 1:
            convertTyped(s, source->host<uint8_t>(), d, dest->host<uint8_t>(), total);
            break;
        case 2:
            convertTyped(s, source->host<uint16_t>(), d, dest->host<uint16_t>(), total);
            break;
        case 4:
            convertTyped(s, source->host<uint32_t>(), d, dest->host<uint32_t>(), total);
            break;
        case 8:
            convertTyped(s, source->host<uint64_t>(), d, dest->host<uint64_t>(), total);
            break;
        default:
            return false;
    }
    return true;
}

void TensorUtils::dropDescribe(Tensor* tensor) {
    if (tensor->mDescribe == nullptr) return;
    // Owned memory is freed together with the describe. Afterwards name() returns the empty string
    // and the destructor frees neither again.
    if (tensor->mDescribe->ownHost && tensor->mBuffer.host != nullptr) {
        free(tensor->mBuffer.host);
        tensor->mBuffer.host = nullptr;
    }
    delete tensor->mDescribe;
    tensor->mDescribe = nullptr;
}

} // namespace MNN
