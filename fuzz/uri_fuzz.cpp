// A certificate location as a store or a setting names it: UTF-16 text up
// to its first zero unit, parsed, then read through every accessor, copied,
// and cut before its fragment. A copy must read as its original does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/error.h"
#include "common/error_text.h"
#include "common/text.h"
#include "fuzz/assertion_finding.h"
#include "fuzz/utf16_input.h"
#include "network/ssl/uri.h"

namespace {

bool SameParts(const Network::Uri& a, const Network::Uri& b) {
  return a.GetScheme() == b.GetScheme() && a.GetAuthority() == b.GetAuthority() &&
         a.GetPath() == b.GetPath() && a.GetQuery() == b.GetQuery() &&
         a.GetFragment() == b.GetFragment() && a.ToString() == b.ToString();
}

size_t Length(const Network::Uri& uri) {
  return uri.GetScheme().size() + uri.GetAuthority().size() + uri.GetPath().size() +
         uri.GetQuery().size() + uri.GetFragment().size() + uri.ToString().size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSeeds::AbortOnAssertions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const String text = FuzzSeeds::Utf16LeText(data, size);
  try {
    const std::unique_ptr<Network::Uri> uri = Network::CreateUri(text.c_str());
    const std::unique_ptr<Network::Uri> copy = uri->Clone();
    if (!SameParts(*uri, *copy)) {
      std::abort();  // a copy that reads otherwise than its original
    }
    copy->RemoveFragment();
    if (!copy->GetFragment().empty() || Length(*copy) > Length(*uri) ||
        !SameParts(*uri, *uri->Clone())) {
      std::abort();
    }
    const std::unique_ptr<Network::Uri> again = copy->Clone();
    again->RemoveFragment();
    (void)Network::MakeFileUri(uri->GetPath(), uri->GetFragment())->ToString();
  } catch (const Common::Error& error) {
    (void)Common::GetErrorText(error);
  }
  return 0;
}
