// qelvaro-signtool keygen SECRET_KEY_FILE          prints the public_key= line for qelvaro.ini
// qelvaro-signtool sign SECRET_KEY_FILE RELEASE    prints the Signature= line for the info file
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: qelvaro-signtool keygen SECRET_KEY_FILE\n"
                         "       qelvaro-signtool sign SECRET_KEY_FILE RELEASE_FILE\n");
    return 2;
}

// Encodes as standard padded base64; the buffer size from libsodium's macro includes a terminating
// NUL, and the resize trims the string back to the encoded characters so no trailing zero bytes
// reach the output.
std::string toBase64(const unsigned char *data, size_t len)
{
    std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Reads the whole file as raw bytes; it returns false only when the file cannot be opened or a
// read error sets badbit, so an empty file gives true and an empty vector.
bool readFile(const char *path, std::vector<unsigned char> *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Writes the new secret key as one base64 line to a file that must not already exist, and prints
// the public key only after that write has succeeded.
int keygen(const char *secretPath)
{
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const std::string secret = toBase64(sk, sizeof sk) + "\n";
    sodium_memzero(sk, sizeof sk);

    // Never overwrite a key: releases signed with it would no longer match any new key.
    const int fd = ::open(secretPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "qelvaro-signtool: %s: %s\n", secretPath, std::strerror(errno));
        return 1;
    }
    // The fchmod repeats the mode because open's mode is reduced by the umask, and the fsync puts
    // the key on disk before the public key is printed.
    const bool ok = ::fchmod(fd, 0600) == 0 &&
                    ::write(fd, secret.data(), secret.size()) == ssize_t(secret.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    // A partly written file is removed, so a retry on the same path is not refused by O_EXCL.
    if (!ok) {
        std::fprintf(stderr, "qelvaro-signtool: %s: %s\n", secretPath, std::strerror(errno));
        ::unlink(secretPath);
        return 1;
    }
    std::printf("public_key=%s\n", toBase64(pk, sizeof pk).c_str());
    return 0;
}

int sign(const char *secretPath, const char *releasePath)
{
    std::vector<unsigned char> text;
    if (!readFile(secretPath, &text)) {
        std::fprintf(stderr, "qelvaro-signtool: %s: cannot read\n", secretPath);
        return 1;
    }
    // Trailing newlines, carriage returns and spaces are stripped, because the decode below is
    // given no characters to ignore and would fail on them.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    size_t len = 0;
    // The key is accepted only if the text decodes completely and fills exactly
    // crypto_sign_SECRETKEYBYTES bytes; input that is too short or too long is rejected.
    const bool decoded =
        sodium_base642bin(sk, sizeof sk, reinterpret_cast<const char *>(text.data()), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
        len == sizeof sk;
    // The base64 text is wiped whether or not decoding succeeded.
    sodium_memzero(text.data(), text.size());
    if (!decoded) {
        std::fprintf(stderr, "qelvaro-signtool: %s: not a secret key\n", secretPath);
        return 1;
    }
    std::vector<unsigned char> release;
    if (!readFile(releasePath, &release)) {
        sodium_memzero(sk, sizeof sk);
        std::fprintf(stderr, "qelvaro-signtool: %s: cannot read\n", releasePath);
        return 1;
    }
    unsigned char sig[crypto_sign_BYTES];
    // Makes a detached signature over the release file's exact bytes, so any change to the file
    // invalidates it.
    crypto_sign_detached(sig, nullptr, release.data(), release.size(), sk);
    sodium_memzero(sk, sizeof sk);
    std::printf("Signature=%s\n", toBase64(sig, sizeof sig).c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // libsodium must be initialised before any key generation or signing.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "qelvaro-signtool: libsodium failed to start\n");
        return 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "keygen") == 0)
        return keygen(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "sign") == 0)
        return sign(argv[2], argv[3]);
    return usage();
}
