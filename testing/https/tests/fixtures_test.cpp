// The network fixtures themselves: what other tests rely on when they use them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testing/https/https.h"
#include "testing/https/net_util.h"
#include "testing/testing.h"

namespace {

using namespace halvo::testing::https;

ino_t net_namespace() {
    struct stat st {};
    stat("/proc/thread-self/ns/net", &st);
    return st.st_ino;
}

short link_flags(const char* name) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    short flags = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 ? ifr.ifr_flags : -1;
    close(fd);
    return flags;
}

TEST(PrivateNetworkRoot, LinksAndResolverOfItsOwnThenBack) {
    HALVO_REQUIRE_ROOT();
    ino_t outside = net_namespace();
    // A name of this run's own: the machine's namespace may hold links of other tests.
    std::string name = "hvfx" + std::to_string(getpid() % 100000);
    std::string resolv_outside = halvo::testing::read_file("/etc/resolv.conf");
    {
        PrivateNetwork::Options options;
        options.dummy_link = true;
        options.dummy_name = name;
        options.resolv_conf = "nameserver 127.0.0.1\n";
        PrivateNetwork net(options);
        ASSERT_TRUE(net.ok()) << net.error();
        EXPECT_NE(net_namespace(), outside);
        EXPECT_EQ(halvo::testing::read_file("/etc/resolv.conf"), "nameserver 127.0.0.1\n");
        EXPECT_TRUE(link_flags("lo") & IFF_UP);
        EXPECT_TRUE(link_flags(name.c_str()) & IFF_UP);
        ASSERT_TRUE(net.set_link_up(false));
        EXPECT_FALSE(link_flags(name.c_str()) & IFF_UP);
        ASSERT_TRUE(net.set_link_up(true));
        EXPECT_TRUE(link_flags(name.c_str()) & IFF_UP);
        // Port 443 is free in here, whatever the machine runs.
        std::uint16_t port = 0;
        int fd = listen_loopback("127.0.0.1", 443, SOCK_STREAM, &port);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(net_namespace(), outside);
    EXPECT_EQ(link_flags(name.c_str()), -1);
    EXPECT_EQ(halvo::testing::read_file("/etc/resolv.conf"), resolv_outside);
}

// Garbage does not stop the responder: a good query after it is still answered.
TEST(DnsResponderFixture, SurvivesMalformedQueries) {
    DnsResponder dns(std::map<std::string, std::string>{{"a.test", "127.0.0.5"}});
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(dns.port());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    for (std::string junk : {std::string("\x12"), std::string(12, '\0') + "\x3f", std::string(20, '\xff')})
        send(fd, junk.data(), junk.size(), 0);
    const unsigned char bytes[] = {0xab, 0xcd, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0,  // id, RD, one question
                                   1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    std::string query(reinterpret_cast<const char*>(bytes), sizeof bytes);
    ASSERT_EQ(send(fd, query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
    char answer[512];
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recv(fd, answer, sizeof answer, 0);
    close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(query.size() + 16));
    EXPECT_EQ(std::string(answer, 2), "\xab\xcd");
    EXPECT_EQ(std::string(answer + n - 4, 4), std::string("\x7f\x00\x00\x05", 4));
}

}  // namespace
