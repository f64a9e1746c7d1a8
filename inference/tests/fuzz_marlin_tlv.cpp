// Box reader and Marlin section walk over arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "marlin_model_file.h"
#include "tlv_box.h"

// Output is sent to /dev/null; if freopen fails, the run goes on with normal output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The codec reports on standard output; keep the run quiet and fast.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    marlin::marlin_file_info info;
    // The result is ignored; only the section walk over the raw bytes is exercised.
    marlin::marlin_read_file_info(data, size, info);

    tlv::TlvBox box;
    // Every accessor below runs on a decoded box, and their results are ignored.
    if (tlv::tlvDecode(data, size, box)) {
        box.printValue();
        std::map<std::string, std::string> fields;
        box.createOutputMap(fields);
        box.getTag("modelSize");
        tlv::printTlvBoxCipher(box);
        std::vector<unsigned char> tags;
        box.getTagList(tags);
        for (unsigned char tag : tags) {
            tlv::TlvBox inner;
            box.getTlvValue(tag, inner);
            std::string text;
            box.getSymbolValue(tag, text);
            double d;
            box.getNumbericalValue(tag, d);
        }
        int number = 0;
        // The tag comes from the input size, so different lengths reach different tags; for
        // example, 300 bytes ask for tag 44.
        tlv::readNumberFromTlvBox<int>(data, size, static_cast<unsigned char>(size % 256), number);
    }

    // Raw record bytes, then a pack of whatever was decoded.
    if (size > 0 && size < 0xFFFFFFF0u) {
        tlv::TlvBox raw;
        // The size is below 0xFFFFFFF0 here, so the cast to unsigned int keeps it exact. This
        // first box is unpacked and then freed to exercise the release.
        raw.unpack(data, static_cast<unsigned int>(size));
        raw.freeMem();
        tlv::TlvBox rebuilt;
        rebuilt.unpack(data, static_cast<unsigned int>(size));
        std::vector<unsigned char> tags;
        rebuilt.getTagList(tags);
        tlv::TlvBox copy;
        for (unsigned char tag : tags) {
            unsigned char bytes[64];
            unsigned int length = sizeof(bytes);
            // At most 64 bytes are copied per tag into the new box, which is then packed.
            if (rebuilt.getBytesValue(tag, bytes, length)) copy.putBytesValue(tag, rebuilt.getType(tag), bytes, length);
        }
        copy.pack();
    }
    return 0;
}
