// Tensor: shape, element type and memory of one value of a network.
#ifndef MNN_TENSOR_HPP
#define MNN_TENSOR_HPP

#include <string>
#include <vector>

#include <MNN/HalideRuntime.h>
#include <MNN/MNNDefine.h>

#define MNN_MAX_TENSOR_DIM 6

namespace MNN {

class MNN_PUBLIC Tensor {
public:
    struct InsideDescribe;

    // Dimension order of a tensor's shape and memory.
    enum DimensionType {
        // NHWC
        TENSORFLOW,
        // NCHW
        CAFFE,
        // NC4HW4: NCHW shape, channels packed by four in memory (the CPU backend's layout)
        CAFFE_C4
    };

    enum HandleDataType { HANDLE_NONE = 0, HANDLE_STRING = 1 };

    // A tensor of dimSize dimensions (all extents 0), without memory.
    Tensor(int dimSize = 4, DimensionType type = CAFFE);

    // A tensor with the same logical shape and type as `tensor`, in the dimension order of `type`
    // (a 4-D shape is permuted between NCHW and NHWC); its own memory when allocMemory is set.
    Tensor(const Tensor* tensor, DimensionType type = CAFFE, bool allocMemory = true);

    ~Tensor();

    Tensor(const Tensor&) = delete;
    Tensor(const Tensor&&) = delete;
    Tensor& operator=(const Tensor&) = delete;
    Tensor& operator=(const Tensor&&) = delete;

    // A tensor without memory.
    static Tensor* createDevice(const std::vector<int>& shape, halide_type_t type, DimensionType dimType = TENSORFLOW);
    template <typename T>
    static Tensor* createDevice(const std::vector<int>& shape, DimensionType dimType = TENSORFLOW) {
        return createDevice(shape, halide_type_of<T>(), dimType);
    }

    // A tensor with its own memory, filled from data when data is not null.
    static Tensor* create(const std::vector<int>& shape, halide_type_t type, void* data = NULL,
                          DimensionType dimType = TENSORFLOW);
    template <typename T>
    static Tensor* create(const std::vector<int>& shape, void* data = NULL, DimensionType dimType = TENSORFLOW) {
        return create(shape, halide_type_of<T>(), data, dimType);
    }

    // Copies element values from a host tensor of the same element count and type, converting
    // between the two layouts. False (nothing copied) when counts, types or memory do not match.
    bool copyFromHostTensor(const Tensor* hostTensor);
    // Copies element values into a host tensor, converting layouts; false on mismatch.
    bool copyToHostTensor(Tensor* hostTensor) const;

    // A host tensor in the device tensor's own dimension type, with its values when copyData is set.
    static Tensor* createHostTensorFromDevice(const Tensor* deviceTensor, bool copyData = true);

    const halide_buffer_t& buffer() const { return mBuffer; }
    halide_buffer_t& buffer() { return mBuffer; }

    DimensionType getDimensionType() const;
    HandleDataType getHandleDataType() const;

    // Sets the element type from a schema DataType value.
    void setType(int type);
    inline halide_type_t getType() const { return mBuffer.type; }

    template <typename T>
    T* host() const {
        return (T*)mBuffer.host;
    }
    uint64_t deviceId() const { return mBuffer.device; }

    int dimensions() const { return mBuffer.dimensions; }
    std::vector<int> shape() const;

    // Bytes of the elements (product of the extents times the element size).
    int size() const;
    inline int elementSize() const { return size() / mBuffer.type.bytes(); }

    inline int width() const {
        if (getDimensionType() == TENSORFLOW) {
            return dimExtent(2);
        }
        return dimExtent(3);
    }
    inline int height() const {
        if (getDimensionType() == TENSORFLOW) {
            return dimExtent(1);
        }
        return dimExtent(2);
    }
    inline int channel() const {
        if (getDimensionType() == TENSORFLOW) {
            return dimExtent(3);
        }
        return dimExtent(1);
    }
    inline int batch() const { return dimExtent(0); }

    inline int stride(int index) const { return mBuffer.dim[index].stride; }
    inline int length(int index) const { return mBuffer.dim[index].extent; }
    inline void setStride(int index, int stride) { mBuffer.dim[index].stride = stride; }
    inline void setLength(int index, int length) { mBuffer.dim[index].extent = length; }

    // The name the model gives the tensor; empty for tensors made outside a session.
    const std::string& name() const;
    // Sets the name; nothing happens for a tensor without description record.
    void setName(const char* name);
    void setName(const std::string& name);

    void print() const;
    void printShape() const;

private:
    inline int dimExtent(int index) const { return index < mBuffer.dimensions ? mBuffer.dim[index].extent : 1; }

    halide_buffer_t mBuffer;
    struct InsideDescribe* mDescribe;

    friend class TensorUtils;
};
} // namespace MNN

#endif
