// sign-update: the release tool of the update channel. Never shipped with the program.
//
//   sign-update keygen SECRET-KEY-FILE
//       makes a key pair, writes the secret key to a new file (mode 0600; an existing file is never
//       replaced) and prints the trust key text the build takes as CORVENSTEAD_UPDATER_PUBLIC_KEY.
//   sign-update public-key SECRET-KEY-FILE
//       prints the trust key text of an existing secret key.
//   sign-update sign SECRET-KEY-FILE TARGET VERSION INSTALLER
//       prints the signature text of the installer file for the manifest's "signature", e.g.
//       TARGET linux-x86_64 and VERSION 1.0.18 (byte for byte the manifest's version).
//
// Keep secret key files outside every repository.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "update_signing.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: sign-update keygen SECRET-KEY-FILE\n"
                 "       sign-update public-key SECRET-KEY-FILE\n"
                 "       sign-update sign SECRET-KEY-FILE TARGET VERSION INSTALLER\n");
    return 2;
}

bool read_whole(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int fail(const std::string& text) {
    std::fprintf(stderr, "sign-update: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    if (command == "keygen" && argc == 3) {
        const corv::UpdateKeyPair pair = corv::make_update_key_pair();
        const std::string text = corv::write_update_secret_key_file(pair);
        const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return fail(std::string("cannot create ") + argv[2]);
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                             ::fsync(fd) == 0;
        ::close(fd);
        if (!written) return fail(std::string("cannot write ") + argv[2]);
        std::fputs(corv::write_update_key_text(pair.public_key).c_str(), stdout);
        return 0;
    }
    std::string secret_text;
    if (!read_whole(argv[2], secret_text)) return fail(std::string("cannot read ") + argv[2]);
    auto pair = corv::read_update_secret_key_file(secret_text);
    if (!pair) return fail(pair.error());
    if (command == "public-key" && argc == 3) {
        std::fputs(corv::write_update_key_text(pair->public_key).c_str(), stdout);
        return 0;
    }
    if (command == "sign" && argc == 6) {
        std::string installer;
        if (!read_whole(argv[5], installer)) return fail(std::string("cannot read ") + argv[5]);
        std::printf("%s\n", corv::sign_update_installer(*pair, argv[3], argv[4], installer).c_str());
        return 0;
    }
    return usage();
}
