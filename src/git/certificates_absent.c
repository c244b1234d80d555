/* Linked with the static libgit2 only. libgit2 reads the system's CA
 * bundle when it starts (every certificate parsed: ~53M instructions, two
 * thirds of a bare start) for HTTPS remotes, which this program never
 * contacts. These stand in for the two loaders libgit2 calls and load
 * nothing, so a TLS connection, were one ever made, verifies no peer and
 * fails closed. The prototypes come from the library's own header. */
#include <mbedtls/x509_crt.h>

int __wrap_mbedtls_x509_crt_parse_file(mbedtls_x509_crt* chain, const char* path);
int __wrap_mbedtls_x509_crt_parse_path(mbedtls_x509_crt* chain, const char* path);

int __wrap_mbedtls_x509_crt_parse_file(mbedtls_x509_crt* chain, const char* path) {
  (void)chain;
  (void)path;
  return 0;
}

int __wrap_mbedtls_x509_crt_parse_path(mbedtls_x509_crt* chain, const char* path) {
  (void)chain;
  (void)path;
  return 0;
}
