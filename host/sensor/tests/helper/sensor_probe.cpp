// A program the root sensor tests copy to <install>/vyrcore, to run the engine's program
// file as anyone may.
//   sensor_probe open <file>            opens the file: exit 0 or the errno
//   sensor_probe serve <socket> <file>  listens on the socket (as the engine does), opens
//                                       the file, writes 0 or the errno and a line end,
//                                       then runs until its standard input closes
//   sensor_probe listen <socket>        the same without opening anything (writes 0)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int open_errno(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "open") == 0) return open_errno(argv[2]);
    const bool listen_only = argc == 3 && std::strcmp(argv[1], "listen") == 0;
    if (!listen_only && (argc != 4 || std::strcmp(argv[1], "serve") != 0)) return 100;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(argv[2]) >= sizeof addr.sun_path) return 101;
    std::strcpy(addr.sun_path, argv[2]);
    ::unlink(argv[2]);
    const int sock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(sock, 8) != 0)
        return 102;
    std::printf("%d\n", listen_only ? 0 : open_errno(argv[3]));
    std::fflush(stdout);
    char b;
    while (::read(0, &b, 1) > 0) {
    }
    ::close(sock);
    ::unlink(argv[2]);
    return 0;
}
