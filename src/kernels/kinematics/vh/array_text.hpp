// Text of a short float64 vector exactly as numpy's str() renders it with the
// default print options, so the admittance steps can print their diagnostic
// lines without going through numpy's formatter on every call.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace hand::kin::vh {

// numpy's str() of a 1-D float64 array of up to four entries under the default
// print options; nullopt for what this does not cover (non-finite entries,
// longer arrays, texts that numpy would wrap), which the caller then formats
// through numpy itself.
std::optional<std::string> numpy_vector_text(std::span<const double> values);

}  // namespace hand::kin::vh
