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

#include "testing/https/cloud.h"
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

// The cloud stand-in's signature check, against signatures computed independently: protocol
// 1 signs the body, protocol 3 the seven envelope header lines (a missing one as an empty
// line) and the body.
TEST(CloudServiceSignature, AcceptsOnlyTheClientsSignature) {
    Request v1{"POST", "/1", {{"Authorization", "KTN c:+b7wkf4A2fUShZODbbqZ4ZPwgXQ="}}, "abc"};
    Request v3{"POST",
               "/reputation/file-sha256/v1.0",
               {{"affid", "0"}, {"cid", "7"}, {"cliid", "c"}, {"prn", "P"}, {"pv", "1.0"}, {"rid", "42"},
                {"Authorization", "ZCS c:NY+8LkqtIlSBuvJDkwSDspIfl8c="}},
               R"({"q":[]})"};
    EXPECT_TRUE(CloudService::signed_by(v1, "c", "k"));
    EXPECT_TRUE(CloudService::signed_by(v3, "c", "k"));
    EXPECT_FALSE(CloudService::signed_by(v1, "c", "other key"));
    EXPECT_FALSE(CloudService::signed_by(v3, "other client", "k"));
    Request changed = v3;
    changed.body += " ";
    EXPECT_FALSE(CloudService::signed_by(changed, "c", "k"));
    Request v3_as_v1 = v1;
    v3_as_v1.path = "/reputation/file-sha256/v1.0";
    EXPECT_FALSE(CloudService::signed_by(v3_as_v1, "c", "k"));
}

}  // namespace
