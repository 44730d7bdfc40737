# Writes OUT, a C++ source holding every certificate of the PEM bundle BUNDLE as one text each:
# the compiled-in trust anchors of the built-in TLS profile. Run at build time:
#   cmake -DBUNDLE=<pem file> -DOUT=<cpp file> -P EmbedTrustAnchors.cmake
if(NOT EXISTS "${BUNDLE}")
  message(FATAL_ERROR "trust anchor bundle ${BUNDLE} not found (package ca-certificates)")
endif()
file(READ "${BUNDLE}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificate in ${BUNDLE}")
endif()
set(body "")
foreach(cert IN LISTS certs)
  string(APPEND body "    R\"pem(${cert}\n)pem\",\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from ${BUNDLE} at build time; do not edit.
#include <cstddef>
#include <string_view>

namespace qor_common::tls::detail {
extern const std::string_view kBuiltinAnchors[];
extern const std::size_t kBuiltinAnchorCount;
const std::string_view kBuiltinAnchors[] = {
${body}};
const std::size_t kBuiltinAnchorCount = ${count};
}  // namespace qor_common::tls::detail
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
