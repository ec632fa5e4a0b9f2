// Seeds of the serialized error target: chains built by the library's own
// constructors and kinds, written by its writer: the empty error, narrow and
// UTF-16 texts, named parameters of every type, errno reasons and chains of
// several nodes, and a chain read back from that form.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/error_node_builder.h"
#include "common/serialized_error.h"
#include "fuzz/seed_writer.h"

namespace {

constexpr Common::ErrorParam OpenParams[] = {
    {"path", Common::ErrorParamType::Wide},
    {"mode", Common::ErrorParamType::Narrow},
    {"flags", Common::ErrorParamType::Number},
};
using OpenError = Common::NamedParamKind<OpenParams>;

std::vector<uint8_t> Serialized(const Common::Error& error) {
  uint32_t size = 0;
  const std::unique_ptr<uint8_t[]> bytes = Common::SerializeError(error, size);
  return std::vector<uint8_t>(bytes.get(), bytes.get() + size);
}

}  // namespace

int main(int argc, char** argv) {
  return FuzzSeeds::Main(argc, argv, [](FuzzSeeds::SeedWriter& seeds) {
    bool written = true;
    written &= seeds.Write(Serialized(Common::Error()));
    written &= seeds.Write(Serialized(Common::Error(0x2, TALVERN_LOCATION)));
    written &= seeds.Write(Serialized(Common::Error(0x9C0001, "narrow text", TALVERN_LOCATION)));
    written &= seeds.Write(Serialized(
        Common::Error(0x40003, u"UTF-16 text \u00e9\u4e2d\U0001F600\nline two", TALVERN_LOCATION)));
    Common::Error withErrno(0x40002, "cannot open", TALVERN_LOCATION);
    Common::AddPosixError(withErrno, 2);
    written &= seeds.Write(Serialized(withErrno));

    const Common::Error named = OpenError::Build(
        0x40001, TALVERN_LOCATION, u"Cannot open the file.", u"/tmp/d\u00e9j\u00e0", "rw", 0x241);
    written &= seeds.Write(Serialized(named));

    Common::Error chain(0x30411, u"top", TALVERN_LOCATION);
    Common::Error middle = named;
    middle.SetReason(withErrno);
    chain.SetReason(middle);
    written &= seeds.Write(Serialized(chain));

    // A chain read back: its nodes are of the deserialized kind.
    const std::vector<uint8_t> chainBytes = Serialized(chain);
    const Common::Error readBack =
        Common::DeserializeError(chainBytes.data(), static_cast<uint32_t>(chainBytes.size()));
    Common::Error wrapped(0x18, "wrapped", TALVERN_LOCATION);
    wrapped.SetReason(readBack);
    written &= seeds.Write(Serialized(wrapped));
    return written;
  });
}
