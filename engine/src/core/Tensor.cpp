// Tensor: construction, shape queries, host copies and layout conversion on copy.
#include <MNN/Tensor.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/Backend.hpp"
#include "core/Macro.h"
#include "core/SizeComputer.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {

// Only TENSORFLOW and CAFFE_C4 get their own formats; CAFFE and every other dimension type mean
// NCHW.
static MNN_DATA_FORMAT formatOf(Tensor::DimensionType type) {
    switch (type) {
        case Tensor::TENSORFLOW:
            return MNN_DATA_FORMAT_NHWC;
        case Tensor::CAFFE_C4:
            return MNN_DATA_FORMAT_NC4HW4;
        default:
            return MNN_DATA_FORMAT_NCHW;
    }
}

// A zero-byte request still gets 4 bytes, so a real aligned pointer comes back. The size is
// rounded up to the alignment and the memory is zeroed, so NC4HW4 pad lanes start at 0. Returns
// null on failure; the memory is released with free().
static void* allocHost(size_t bytes) {
    void* p = nullptr;
    if (bytes == 0) bytes = 4;
    bytes = roundUp(bytes, MNN_MEMORY_ALIGN_DEFAULT);
    if (posix_memalign(&p, MNN_MEMORY_ALIGN_DEFAULT, bytes) != 0) return nullptr;
    memset(p, 0, bytes);
    return p;
}

// The dimension count is clamped to [0, MNN_MAX_TENSOR_DIM]. The dim array always has
// MNN_MAX_TENSOR_DIM entries, so later shape changes up to that bound need no new array.
Tensor::Tensor(int dimSize, DimensionType type) {
    if (dimSize < 0) dimSize = 0;
    if (dimSize > MNN_MAX_TENSOR_DIM) dimSize = MNN_MAX_TENSOR_DIM;
    mBuffer = halide_buffer_t();
    mDescribe = new InsideDescribe;
    mBuffer.dim = new halide_dimension_t[MNN_MAX_TENSOR_DIM];
    mBuffer.dimensions = dimSize;
    mBuffer.type = halide_type_of<float>();
    mDescribe->dimensionFormat = formatOf(type);
}

Tensor::Tensor(const Tensor* tensor, DimensionType type, bool allocMemory) {
    mBuffer = halide_buffer_t();
    mDescribe = new InsideDescribe;
    mBuffer.dim = new halide_dimension_t[MNN_MAX_TENSOR_DIM];
    mBuffer.type = tensor->buffer().type;
    mDescribe->dimensionFormat = formatOf(type);
    const int dims = tensor->dimensions();
    mBuffer.dimensions = dims;
    // The source shape is reordered when only one side is NHWC. For example, an NHWC source
    // [1,224,224,3] copied as CAFFE or CAFFE_C4 becomes [1,3,224,224].
    const std::vector<int> shape = TensorUtils::reorderShape(
        tensor->shape(), TensorUtils::getFormat(tensor) == MNN_DATA_FORMAT_NHWC, type == TENSORFLOW);
    for (int i = 0; i < dims; ++i) {
        mBuffer.dim[i].extent = shape[i];
    }
    TensorUtils::setLinearLayout(this);
    // Shapes beyond the engine's bound get no memory.
    if (allocMemory && TensorUtils::getRawElements(this) <= (size_t)SizeComputer::kMaxElements) {
        mBuffer.host = (uint8_t*)allocHost(TensorUtils::getRawSize(this));
        mDescribe->ownHost = mBuffer.host != nullptr;
    }
}

Tensor::~Tensor() {
    // Only memory this tensor allocated (ownHost) is freed; a host pointer set from outside is
    // left to whoever set it.
    if (mDescribe != nullptr && mDescribe->ownHost && mBuffer.host != nullptr) {
        free(mBuffer.host);
    }
    delete[] mBuffer.dim;
    delete mDescribe;
}

// Returns null, with nothing allocated, when setShape rejects the shape because of a negative
// extent or too many dimensions.
Tensor* Tensor::createDevice(const std::vector<int>& shape, halide_type_t type, DimensionType dimType) {
    auto result = new Tensor((int)shape.size(), dimType);
    result->buffer().type = type;
    if (!TensorUtils::setShape(result, shape)) {
        delete result;
        return nullptr;
    }
    return result;
}

Tensor* Tensor::create(const std::vector<int>& shape, halide_type_t type, void* data, DimensionType dimType) {
    auto result = createDevice(shape, type, dimType);
    if (result == nullptr) return nullptr;
    if (TensorUtils::getRawElements(result) > (size_t)SizeComputer::kMaxElements) {
        delete result;
        return nullptr;
    }
    size_t bytes = TensorUtils::getRawSize(result);
    result->buffer().host = (uint8_t*)allocHost(bytes);
    if (result->buffer().host == nullptr) {
        delete result;
        return nullptr;
    }
    result->mDescribe->ownHost = true;
    // data is copied verbatim as size() bytes, with no layout conversion.
    if (data != nullptr) {
        memcpy(result->buffer().host, data, (size_t)result->size());
    }
    return result;
}

namespace {
// A copy between a session tensor and a host tensor: the session's backend converts the common
// layouts on its threads; anything else converts here.
bool copyThroughBackend(const Tensor* device, const Tensor* source, Tensor* dest) {
    // A session tensor has no memory after a refused resize.
    for (const Tensor* t : {source, static_cast<const Tensor*>(dest)}) {
        // The check uses the logical element count, so a tensor with zero elements and no memory
        // still passes.
        if (t->buffer().host == nullptr && t->elementSize() > 0) {
            MNN_ERROR("Can't copy tensor%s%s: it has no memory\n", t->name().empty() ? "" : " ", t->name().c_str());
            return false;
        }
    }
    const auto* describe = TensorUtils::getDescribe(device);
    const Backend* backend = describe != nullptr ? describe->backend : nullptr;
    PackedConversion plan;
    // The backend path is used only when both sides have memory and the pair is a 4-byte
    // conversion between NC4HW4 and NCHW or 4-D NHWC with matching batch, channel and plane.
    if (backend != nullptr && source->buffer().host != nullptr && dest->buffer().host != nullptr &&
        TensorUtils::planPackedConversion(source, dest, &plan)) {
        backend->onCopyBuffer(source, dest);
        return true;
    }
    // Every other case goes to convertLayout, which also covers same-layout copies and returns
    // false when types or element counts differ.
    return TensorUtils::convertLayout(source, dest);
}
} // namespace

bool Tensor::copyFromHostTensor(const Tensor* hostTensor) {
    if (hostTensor == nullptr) return false;
    return copyThroughBackend(this, hostTensor, this);
}

bool Tensor::copyToHostTensor(Tensor* hostTensor) const {
    if (hostTensor == nullptr) return false;
    return copyThroughBackend(this, this, hostTensor);
}

Tensor* Tensor::createHostTensorFromDevice(const Tensor* deviceTensor, bool copyData) {
    if (deviceTensor == nullptr) return nullptr;
    auto type = deviceTensor->getDimensionType();
    // The host tensor stays NHWC when the device tensor is NHWC; otherwise it is plain NCHW, so a
    // packed device tensor comes back unpacked.
    auto result = new Tensor(deviceTensor, type, true);
    if (copyData) {
        deviceTensor->copyToHostTensor(result);
    }
    return result;
}

Tensor::DimensionType Tensor::getDimensionType() const {
    // Only NHWC reports TENSORFLOW; NC4HW4 reports CAFFE, like NCHW.
    if (TensorUtils::getFormat(this) == MNN_DATA_FORMAT_NHWC) {
        return TENSORFLOW;
    }
    return CAFFE;
}

Tensor::HandleDataType Tensor::getHandleDataType() const {
    if (mBuffer.type.code != halide_type_handle || mDescribe == nullptr) {
        return HANDLE_NONE;
    }
    return mDescribe->handleType;
}

// Several types share a storage type: double is held as 32-bit float, bfloat16 as 16-bit float,
// and bool and int64 as 32-bit int. An unknown type leaves the current type in place after the
// message.
void Tensor::setType(int type) {
    switch (type) {
        case DataType_DT_DOUBLE:
        case DataType_DT_FLOAT:
            mBuffer.type = halide_type_of<float>();
            break;
        case DataType_DT_BFLOAT16:
        case DataType_DT_HALF:
            mBuffer.type = halide_type_t(halide_type_float, 16);
            break;
        case DataType_DT_QINT32:
        case DataType_DT_INT32:
        case DataType_DT_BOOL:
        case DataType_DT_INT64:
            mBuffer.type = halide_type_of<int32_t>();
            break;
        case DataType_DT_QINT8:
        case DataType_DT_INT8:
            mBuffer.type = halide_type_of<int8_t>();
            break;
        case DataType_DT_QUINT8:
        case DataType_DT_UINT8:
            mBuffer.type = halide_type_of<uint8_t>();
            break;
        case DataType_DT_QUINT16:
        case DataType_DT_UINT16:
            mBuffer.type = halide_type_of<uint16_t>();
            break;
        case DataType_DT_QINT16:
        case DataType_DT_INT16:
            mBuffer.type = halide_type_of<int16_t>();
            break;
        case DataType_DT_STRING:
            mBuffer.type = halide_type_t(halide_type_handle, sizeof(void*) * 8);
            if (mDescribe) mDescribe->handleType = HANDLE_STRING;
            break;
        default:
            MNN_PRINT("Unsupported data type! %d\n", type);
            break;
    }
}

std::vector<int> Tensor::shape() const {
    std::vector<int> result;
    for (int i = 0; i < mBuffer.dimensions; ++i) {
        result.push_back(mBuffer.dim[i].extent);
    }
    return result;
}

int Tensor::size() const {
    // Bytes, 0 with a negative or zero extent, at most 0x7fffffff: each product is capped at 2^31
    // before the next multiply, so with 32-bit extents none overflows. Branch-free, four extents
    // in two pairs: hosts call this per element.
    constexpr uint64_t kCap = (uint64_t)1 << 31;
    const halide_dimension_t* dim = mBuffer.dim;
    const uint64_t bytes = mBuffer.type.bytes();
    if (mBuffer.dimensions == 4) {
        const int32_t e0 = dim[0].extent, e1 = dim[1].extent, e2 = dim[2].extent, e3 = dim[3].extent;
        // Example: a float [2,3,4,5] gives a=6, b=20, count=480. With four extents of 65536, a and
        // b are each capped to 2^31. Their product, at most 2^62, is capped again, and 2^33 bytes
        // ends as 0x7fffffff.
        const uint64_t a = std::min((uint64_t)(uint32_t)e0 * (uint32_t)e1, kCap);
        const uint64_t b = std::min((uint64_t)(uint32_t)e2 * (uint32_t)e3, kCap);
        const uint64_t count = std::min(std::min(a * b, kCap) * bytes, kCap - 1);
        return (e0 | e1 | e2 | e3) < 0 ? 0 : (int)count;
    }
    // With zero dimensions the result is the byte width of one element. A negative extent turns
    // into a huge factor here, but the sign test returns 0.
    uint64_t count = bytes;
    int32_t signs = 0;
    for (int i = 0; i < mBuffer.dimensions; ++i) {
        const int32_t e = dim[i].extent;
        signs |= e;
        count = std::min(count * (uint32_t)e, kCap);
    }
    return signs < 0 ? 0 : (int)std::min(count, kCap - 1);
}

// When there is no describe, name() returns a reference to this static, so callers always get a
// valid empty string.
static const std::string kEmptyName;

const std::string& Tensor::name() const {
    if (mDescribe == nullptr) return kEmptyName;
    return mDescribe->name;
}

void Tensor::setName(const char* name) {
    if (mDescribe == nullptr || name == nullptr) return;
    mDescribe->name = name;
}

void Tensor::setName(const std::string& name) {
    if (mDescribe == nullptr) return;
    mDescribe->name = name;
}

void Tensor::printShape() const {
    MNN_PRINT("\t**Tensor shape**: ");
    for (int i = 0; i < mBuffer.dimensions; ++i) {
        MNN_PRINT("%d, ", mBuffer.dim[i].extent);
    }
    MNN_PRINT("\n");
}

void Tensor::print() const {
    MNN_PRINT("====== Tensor %p ======", this);
    MNN_PRINT("\nDimension: ");
    for (int i = 0; i < mBuffer.dimensions; ++i) {
        MNN_PRINT("%d, ", mBuffer.dim[i].extent);
    }
    MNN_PRINT("\nData: ");
    if (mBuffer.host == nullptr) {
        MNN_PRINT("(no memory)\n");
        return;
    }
    // Printing goes through a plain copy, so NC4HW4 values come out in logical order and without
    // pad lanes.
    Tensor plain(this, getDimensionType() == TENSORFLOW ? TENSORFLOW : CAFFE, true);
    if (!copyToHostTensor(&plain)) {
        MNN_PRINT("(cannot read)\n");
        return;
    }
    const int count = plain.elementSize();
    const auto type = mBuffer.type;
    for (int i = 0; i < count; ++i) {
        // Values are printed only for 32-bit float, 32-bit int and 8-bit types. 8-bit values are
        // read as unsigned, so an int8 -1 prints as 255.
        if (type.code == halide_type_float && type.bits == 32) {
            MNN_PRINT("%f, ", plain.host<float>()[i]);
        } else if (type.code == halide_type_int && type.bits == 32) {
            MNN_PRINT("%d, ", plain.host<int32_t>()[i]);
        } else if (type.bits == 8) {
            MNN_PRINT("%d, ", (int)plain.host<uint8_t>()[i]);
        } else {
            MNN_PRINT("?, ");
        }
    }
    MNN_PRINT("\n");
}

} // namespace MNN
