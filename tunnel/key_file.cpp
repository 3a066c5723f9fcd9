#include "tunnel/key_file.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <vector>

#include "base/text.h"

namespace rz::tunnel {

void SshKeyFree::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

namespace {

// Key material that wipes itself.
struct Secret {
  std::string bytes;
  Secret() = default;
  explicit Secret(std::string b) : bytes(std::move(b)) {}
  Secret(Secret&& o) noexcept : bytes(std::move(o.bytes)) { o.bytes.clear(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

std::unexpected<TunnelError> unreadable(std::string_view why) {
  return std::unexpected(TunnelError::auth("unreadable private key: " + std::string(why)));
}
std::unexpected<TunnelError> unsupported(std::string_view why) {
  return std::unexpected(TunnelError::auth("unsupported private key: " + std::string(why)));
}

std::string_view first_line(std::string_view text) {
  text = trim_ascii(text);
  const auto nl = text.find('\n');
  return trim_ascii(nl == std::string_view::npos ? text : text.substr(0, nl));
}

// ---- SSH wire encoding ----

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// Reads SSH strings (and mpints, which have the same framing) in order.
struct WireReader {
  std::string_view data;
  bool ok = true;

  std::uint32_t u32() {
    if (data.size() < 4) {
      ok = false;
      return 0;
    }
    const auto b = [this](int i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
    };
    const std::uint32_t v = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    data.remove_prefix(4);
    return v;
  }
  std::string_view string() {
    const std::uint32_t n = u32();
    if (!ok || data.size() < n) {
      ok = false;
      return {};
    }
    const auto s = data.substr(0, n);
    data.remove_prefix(n);
    return s;
  }
};

// Whether an OpenSSH key file is encrypted ("none" is its plain cipher).
std::optional<bool> openssh_encrypted(std::string_view text) {
  std::string body;
  for (const auto line : split_lines(text)) {
    const auto l = trim_ascii(line);
    if (l.empty() || l.starts_with("-----")) continue;
    body.append(l);
  }
  const auto raw = base64_decode_lenient(body);
  constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (!raw) return std::nullopt;
  std::string_view v(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (!v.starts_with(kMagic)) return std::nullopt;
  v.remove_prefix(kMagic.size());
  WireReader r{v};
  const auto cipher = r.string();
  if (!r.ok) return std::nullopt;
  return cipher != "none";
}

// ---- PuTTY key files ----

struct PpkFile {
  int version = 0;
  std::string algorithm;
  std::map<std::string, std::string, std::less<>> headers;
  std::string public_blob;
  std::string private_blob;  // as stored: encrypted when Encryption isn't "none"
};

std::optional<int> to_int(std::string_view s) {
  int v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

TunnelResult<PpkFile> parse_ppk(std::string_view text) {
  const auto lines = split_lines(text);
  PpkFile f;
  std::size_t i = 0;
  const auto header =
      [&](std::string_view line) -> std::optional<std::pair<std::string_view, std::string_view>> {
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{line.substr(0, colon), line.substr(colon + 2)};
  };
  const auto blob_lines = [&](std::string_view count, std::string& into) -> bool {
    const auto n = to_int(count);
    if (!n || i + *n > lines.size()) return false;
    std::string b64;
    for (int k = 0; k < *n; ++k) b64.append(trim_ascii(lines[i++]));
    auto raw = base64_decode_lenient(b64);
    if (!raw) return false;
    into.assign(reinterpret_cast<const char*>(raw->data()), raw->size());
    OPENSSL_cleanse(raw->data(), raw->size());
    return true;
  };
  while (i < lines.size()) {
    const auto line = trim_ascii_end(lines[i++]);
    if (line.empty()) continue;
    const auto h = header(line);
    if (!h) return unreadable("a line of the PuTTY key file is not a header");
    const auto [key, value] = *h;
    if (f.version == 0) {
      if (key == "PuTTY-User-Key-File-2") {
        f.version = 2;
      } else if (key == "PuTTY-User-Key-File-3") {
        f.version = 3;
      } else if (key.starts_with("PuTTY-User-Key-File-")) {
        return unsupported("PuTTY key file version " + std::string(key.substr(20)));
      } else {
        return unreadable("not a PuTTY key file");
      }
      f.algorithm = std::string(value);
      continue;
    }
    if (key == "Public-Lines") {
      if (!blob_lines(value, f.public_blob)) return unreadable("bad public lines");
    } else if (key == "Private-Lines") {
      if (!blob_lines(value, f.private_blob)) return unreadable("bad private lines");
    } else {
      f.headers.emplace(std::string(key), std::string(value));
    }
  }
  if (f.version == 0) return unreadable("not a PuTTY key file");
  for (const char* need : {"Encryption", "Comment", "Private-MAC"}) {
    if (!f.headers.contains(need)) return unreadable(std::string("missing ") + need);
  }
  if (f.public_blob.empty() || f.private_blob.empty()) return unreadable("missing key lines");
  return f;
}

std::string sha1(std::string_view a, std::string_view b) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha1(), nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  EVP_DigestUpdate(c, b.data(), b.size());
  EVP_DigestFinal_ex(c, d, &len);
  EVP_MD_CTX_free(c);
  return std::string(reinterpret_cast<char*>(d), len);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char empty = 0;
  HMAC(md, key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data()),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool aes256_cbc_decrypt(std::string_view key, std::string_view iv, std::string& data) {
  if (data.size() % 16 != 0) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                                      reinterpret_cast<const unsigned char*>(key.data()),
                                      reinterpret_cast<const unsigned char*>(iv.data())) == 1;
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  ok = ok && EVP_DecryptUpdate(ctx, p, &len, p, static_cast<int>(data.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Argon2 as PuTTY's version 3 files use it: libsodium computes the id and
// i flavours with one lane, which is what PuTTY writes unless told
// otherwise.
TunnelResult<Secret> ppk3_keys(const PpkFile& f, std::string_view passphrase) {
  const auto get = [&](const char* k) -> std::string_view {
    const auto it = f.headers.find(k);
    return it == f.headers.end() ? std::string_view() : std::string_view(it->second);
  };
  const auto kdf = get("Key-Derivation");
  int alg = 0;
  if (kdf == "Argon2id") {
    alg = crypto_pwhash_ALG_ARGON2ID13;
  } else if (kdf == "Argon2i") {
    alg = crypto_pwhash_ALG_ARGON2I13;
  } else {
    return unsupported("key derivation " + std::string(kdf));
  }
  const auto memory = to_int(get("Argon2-Memory"));
  const auto passes = to_int(get("Argon2-Passes"));
  const auto lanes = to_int(get("Argon2-Parallelism"));
  std::string salt;
  const auto salt_hex = get("Argon2-Salt");
  for (std::size_t k = 0; k + 1 < salt_hex.size(); k += 2) {
    const int hi = hex_digit_value(salt_hex[k]);
    const int lo = hex_digit_value(salt_hex[k + 1]);
    if (hi < 0 || lo < 0) return unreadable("bad Argon2 salt");
    salt.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (!memory || !passes || !lanes || salt_hex.size() % 2 != 0) {
    return unreadable("bad Argon2 parameters");
  }
  if (*lanes != 1) return unsupported("Argon2 with more than one lane");
  if (salt.size() != crypto_pwhash_SALTBYTES) return unsupported("Argon2 salt length");
  // A hostile file could ask for any amount of memory; a gigabyte is far
  // beyond what PuTTY itself ever picks.
  if (*memory > (1 << 20) || *passes > 10000 || *passes < 1) {
    return unsupported("Argon2 parameters out of range");
  }
  Secret out(std::string(80, '\0'));
  if (crypto_pwhash(reinterpret_cast<unsigned char*>(out.bytes.data()), out.bytes.size(),
                    passphrase.data(), passphrase.size(),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<unsigned long long>(*passes),
                    static_cast<std::size_t>(*memory) * 1024, alg) != 0) {
    return unsupported("Argon2 parameters refused");
  }
  return out;
}

// The private fields of one key type, in OpenSSH's order, from PuTTY's
// public and private blobs.
TunnelResult<std::string> openssh_private_fields(std::string_view algorithm,
                                                 std::string_view public_blob,
                                                 std::string_view private_blob) {
  WireReader pub{public_blob};
  WireReader priv{private_blob};
  if (pub.string() != algorithm) return unreadable("the public key is not of the file's type");
  std::string out;
  put_string(out, algorithm);
  if (algorithm == "ssh-ed25519") {
    const auto pk = pub.string();
    const auto seed = priv.string();
    if (!pub.ok || !priv.ok || pk.size() != 32 || seed.size() != 32) {
      return unreadable("bad ed25519 key");
    }
    put_string(out, pk);
    std::string both(seed);
    both.append(pk);
    put_string(out, both);
    OPENSSL_cleanse(both.data(), both.size());
  } else if (algorithm == "ssh-rsa") {
    const auto e = pub.string();
    const auto n = pub.string();
    const auto d = priv.string();
    const auto p = priv.string();
    const auto q = priv.string();
    const auto iqmp = priv.string();
    if (!pub.ok || !priv.ok) return unreadable("bad RSA key");
    for (const auto part : {n, e, d, iqmp, p, q}) put_string(out, part);
  } else if (algorithm.starts_with("ecdsa-sha2-")) {
    const auto curve = pub.string();
    const auto point = pub.string();
    const auto d = priv.string();
    if (!pub.ok || !priv.ok) return unreadable("bad ECDSA key");
    for (const auto part : {curve, point, d}) put_string(out, part);
  } else {
    return unsupported("key type " + std::string(algorithm));
  }
  return out;
}

std::string openssh_file(std::string_view public_blob, std::string_view fields,
                         std::string_view comment) {
  std::string section;
  std::uint32_t check = 0;
  randombytes_buf(&check, sizeof check);
  put_u32(section, check);
  put_u32(section, check);
  section.append(fields);
  put_string(section, comment);
  for (char pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);
  std::string blob("openssh-key-v1\0", 15);
  put_string(blob, "none");
  put_string(blob, "none");
  put_string(blob, "");
  put_u32(blob, 1);
  put_string(blob, public_blob);
  put_string(blob, section);
  OPENSSL_cleanse(section.data(), section.size());
  const std::string b64 = base64_encode(blob);
  OPENSSL_cleanse(blob.data(), blob.size());
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t k = 0; k < b64.size(); k += 70) {
    text.append(b64, k, 70);
    text.push_back('\n');
  }
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  return text;
}

// libssh 0.10 reads an ed25519 key from PKCS#8 but then fails to sign
// with it; OpenSSL reads it here and libssh gets it in its own form.
// Nothing for any other key type, which libssh reads and uses well.
TunnelResult<std::optional<std::string>> pkcs8_ed25519_as_openssh(std::string_view text,
                                                                  const char* passphrase) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  // A null callback with a passphrase: OpenSSL takes it as the text.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr,
                                          const_cast<char*>(passphrase ? passphrase : ""));
  BIO_free(bio);
  if (!key) {
    if (passphrase) return std::unexpected(TunnelError::auth(std::string(kWrongPassphrase)));
    return unreadable("bad PKCS#8 key");
  }
  std::optional<std::string> out;
  if (EVP_PKEY_id(key) == EVP_PKEY_ED25519) {
    Secret seed(std::string(32, '\0'));
    std::string pub(32, '\0');
    std::size_t seed_len = 32;
    std::size_t pub_len = 32;
    const bool ok = EVP_PKEY_get_raw_private_key(
                        key, reinterpret_cast<unsigned char*>(seed.bytes.data()), &seed_len) == 1 &&
                    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()),
                                                &pub_len) == 1 &&
                    seed_len == 32 && pub_len == 32;
    if (ok) {
      std::string public_blob;
      put_string(public_blob, "ssh-ed25519");
      put_string(public_blob, pub);
      Secret both(seed.bytes + pub);
      Secret fields;
      put_string(fields.bytes, "ssh-ed25519");
      put_string(fields.bytes, pub);
      put_string(fields.bytes, both.bytes);
      out = openssh_file(public_blob, fields.bytes, "");
    }
  }
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

KeyForm detect_key_form(std::string_view text) {
  const auto line = first_line(text);
  if (line.starts_with("PuTTY-User-Key-File-2:")) return KeyForm::ppk2;
  if (line.starts_with("PuTTY-User-Key-File-3:")) return KeyForm::ppk3;
  if (line == "-----BEGIN OPENSSH PRIVATE KEY-----") return KeyForm::openssh;
  if (line == "-----BEGIN PRIVATE KEY-----" || line == "-----BEGIN ENCRYPTED PRIVATE KEY-----") {
    return KeyForm::pkcs8;
  }
  if (line == "-----BEGIN RSA PRIVATE KEY-----" || line == "-----BEGIN EC PRIVATE KEY-----" ||
      line == "-----BEGIN DSA PRIVATE KEY-----") {
    return KeyForm::pem;
  }
  return KeyForm::unknown;
}

TunnelResult<std::string> ppk_to_openssh(std::string_view text,
                                         const std::optional<std::string>& passphrase) {
  auto parsed = parse_ppk(text);
  if (!parsed) return std::unexpected(parsed.error());
  PpkFile& f = *parsed;
  const std::string& encryption = f.headers.at("Encryption");
  const bool encrypted = encryption != "none";
  if (encrypted && encryption != "aes256-cbc") return unsupported("encryption " + encryption);
  if (encrypted && (!passphrase || passphrase->empty())) {
    return std::unexpected(TunnelError::auth(std::string(kNeedsPassphrase)));
  }
  const std::string pass = encrypted ? *passphrase : std::string();

  Secret plain(f.private_blob);
  Secret mac_key;
  const EVP_MD* md = nullptr;
  if (f.version == 2) {
    md = EVP_sha1();
    mac_key.bytes = sha1("putty-private-key-file-mac-key", pass);
    if (encrypted) {
      std::string zero(4, '\0');
      std::string one("\0\0\0\1", 4);
      Secret key(sha1(zero, pass) + sha1(one, pass));
      key.bytes.resize(32);
      if (!aes256_cbc_decrypt(key.bytes, std::string(16, '\0'), plain.bytes)) {
        return unreadable("the encrypted part has a bad length");
      }
    }
  } else {
    md = EVP_sha256();
    if (encrypted) {
      auto keys = ppk3_keys(f, pass);
      if (!keys) return std::unexpected(keys.error());
      const std::string_view k(keys->bytes);
      mac_key.bytes = std::string(k.substr(48, 32));
      if (!aes256_cbc_decrypt(k.substr(0, 32), k.substr(32, 16), plain.bytes)) {
        return unreadable("the encrypted part has a bad length");
      }
    }
  }

  std::string mac_data;
  put_string(mac_data, f.algorithm);
  put_string(mac_data, encryption);
  put_string(mac_data, f.headers.at("Comment"));
  put_string(mac_data, f.public_blob);
  put_string(mac_data, plain.bytes);
  Secret mac_input(std::move(mac_data));
  const std::string mac = hmac(md, mac_key.bytes, mac_input.bytes);
  const std::string& stored_hex = f.headers.at("Private-MAC");
  const std::string want = hex_lower(mac);
  if (want.size() != stored_hex.size() ||
      CRYPTO_memcmp(want.data(), to_ascii_lower(stored_hex).data(), want.size()) != 0) {
    if (encrypted) return std::unexpected(TunnelError::auth(std::string(kWrongPassphrase)));
    return unreadable("the PuTTY key file's MAC doesn't match (the file was changed)");
  }

  auto fields = openssh_private_fields(f.algorithm, f.public_blob, plain.bytes);
  if (!fields) return std::unexpected(fields.error());
  Secret wipe(std::move(*fields));
  return openssh_file(f.public_blob, wipe.bytes, f.headers.at("Comment"));
}

TunnelResult<SshKey> load_private_key(std::string_view text,
                                      const std::optional<std::string>& passphrase) {
  const KeyForm form = detect_key_form(text);
  Secret converted;
  std::string_view source = text;
  bool encrypted = false;
  switch (form) {
    case KeyForm::unknown:
      return unsupported("not an OpenSSH, PEM, PKCS#8 or PuTTY key file");
    case KeyForm::ppk2:
    case KeyForm::ppk3: {
      auto openssh = ppk_to_openssh(text, passphrase);
      if (!openssh) return std::unexpected(openssh.error());
      converted.bytes = std::move(*openssh);
      source = converted.bytes;
      break;
    }
    case KeyForm::openssh: {
      const auto enc = openssh_encrypted(text);
      if (!enc) return unreadable("bad OpenSSH key file");
      encrypted = *enc;
      break;
    }
    case KeyForm::pem:
      encrypted = text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
      break;
    case KeyForm::pkcs8:
      encrypted = first_line(text) == "-----BEGIN ENCRYPTED PRIVATE KEY-----";
      break;
  }
  if (encrypted && (!passphrase || passphrase->empty())) {
    return std::unexpected(TunnelError::auth(std::string(kNeedsPassphrase)));
  }
  if (form == KeyForm::pkcs8) {
    auto as_openssh = pkcs8_ed25519_as_openssh(text, encrypted ? passphrase->c_str() : nullptr);
    if (!as_openssh) return std::unexpected(as_openssh.error());
    if (*as_openssh) {
      converted.bytes = std::move(**as_openssh);
      OPENSSL_cleanse(as_openssh->value().data(), as_openssh->value().size());
      source = converted.bytes;
      encrypted = false;
    }
  }
  // libssh wants a terminated text; the copy is wiped with the rest.
  Secret terminated{std::string(source)};
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_privkey_base64(
      terminated.bytes.c_str(), encrypted ? passphrase->c_str() : nullptr, nullptr, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (encrypted) return std::unexpected(TunnelError::auth(std::string(kWrongPassphrase)));
    return unreadable("libssh could not read the key");
  }
  return SshKey(key);
}

}  // namespace rz::tunnel
