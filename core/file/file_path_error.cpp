// The one-path and two-path kinds of file errors.
#include "file_path_error.h"

#include "common/error_node_builder.h"

namespace {

// Builds the error for a file operation, choosing by the paths that are given between two
// parameter layouts and a node without parameters. Each table must precede its kind, which is a
// template instantiated over it.
constexpr Common::ErrorParam OnePathParams[] = {
    {"path", Common::ErrorParamType::Narrow},
};
using OnePathError = Common::NamedParamKind<OnePathParams>;

constexpr Common::ErrorParam TwoPathParams[] = {
    {"path1", Common::ErrorParamType::Narrow},
    {"path2", Common::ErrorParamType::Narrow},
};
using TwoPathError = Common::NamedParamKind<TwoPathParams>;

}  // namespace

Common::Error MakeFilePathError(uint32_t code, const char16_t* text, const char* path1,
                                const char* path2, Common::ErrorLocation location) noexcept {
  // Tested first: a call with both paths would otherwise end as a one-path node and lose path2.
  if (path2 != nullptr) {
    return TwoPathError::Build(code, location, text, path1, path2);
  }
  if (path1 != nullptr) {
    return OnePathError::Build(code, location, text, path1);
  }
  return Common::Error(code, text, location);
}
