#include "crypto/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace updater::crypto {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

Error cryptoError(std::string_view op) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return Error(std::string(op) + ": " + text);
}

}  // namespace

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Expected<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  state->ctx = EVP_MD_CTX_new();
  if (state->ctx == nullptr) return fail(cryptoError("sha256"));
  if (EVP_DigestInit_ex(state->ctx, EVP_sha256(), nullptr) != 1) return fail(cryptoError("sha256"));
  return Sha256(std::move(state));
}

Status Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) return fail(cryptoError("sha256"));
  return {};
}

Expected<std::string> Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest, &size) != 1) return fail(cryptoError("sha256"));
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace updater::crypto
