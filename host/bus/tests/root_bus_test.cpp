#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "host/bus/identity.h"
#include "host/bus/tests/bus_fixture.h"

namespace root_bus_test {

using namespace bus_fixture;
namespace abi = host::bus::abi;  // not the C++ runtime's ::abi
namespace wire = host::bus::wire;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct Outcome {
    int exit_code = -1;
    std::string out;
};

// Runs the bus tool as another user. Everything the child needs is prepared before
// fork; after it the child only makes system calls.
Outcome run_tool_as(uid_t uid, gid_t gid, std::vector<gid_t> groups, std::vector<std::string> args) {
    args.insert(args.begin(), stage("halvo-bus").string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    Outcome o;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    o.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

class RootBusIntegration : public BusFixture {};

TEST_F(RootBusIntegration, PatternSubscriptionsNeedTheAdminGroupNameSubscriptionsAreOpen) {
    HALVO_REQUIRE_ROOT();
    group* users = getgrnam("users");
    if (!users) GTEST_SKIP() << "no group \"users\" to stand for the admin group";
    gid_t admin = users->gr_gid;
    open_root_to_everyone();
    start_broker({"--admin-group", "users"});

    auto refused = run_tool_as(kNobody, kNogroup, {}, {"subscribe", "--pattern", ".*", "--for-ms", "100"});
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_NE(refused.out.find("refused"), std::string::npos) << refused.out;
    EXPECT_TRUE(broker_logged("refusing pattern subscription \".*\""));

    auto named = run_tool_as(kNobody, kNogroup, {}, {"subscribe", "Any.Name", "--for-ms", "100"});
    EXPECT_EQ(named.exit_code, 0) << named.out;
    EXPECT_NE(named.out.find("ready"), std::string::npos) << named.out;

    auto member = run_tool_as(kNobody, kNogroup, {admin}, {"subscribe", "--pattern", ".*", "--for-ms", "100"});
    EXPECT_EQ(member.exit_code, 0) << member.out;
    EXPECT_NE(member.out.find("ready"), std::string::npos) << member.out;
}

TEST_F(RootBusIntegration, AUserIsSeenAsThatUserAndCannotClaimAServiceName) {
    HALVO_REQUIRE_ROOT();
    open_root_to_everyone();
    start_broker();
    Inbox box;
    auto c = open();
    ASSERT_NE(c->subscribe(u"From.Nobody", box.handler()), 0u);

    auto pub = run_tool_as(kNobody, kNogroup, {}, {"publish", "From.Nobody", "hi", "--fake-identity"});
    ASSERT_EQ(pub.exit_code, 0) << pub.out;
    ASSERT_TRUE(box.wait_for(1));
    auto id = box.all()[0].identity();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uid, kNobody);
    EXPECT_EQ(id->gid, kNogroup);
    EXPECT_FALSE(id->is_root());
    EXPECT_FALSE(id->is_admin());
    EXPECT_EQ(id->sid(), "S-1-22-1-65534");
    EXPECT_EQ(id->service(), "");

    // The module refuses the claim before asking...
    auto claim = run_tool_as(kNobody, kNogroup, {}, {"--service", "settings manager", "publish", "X", "y"});
    EXPECT_EQ(claim.exit_code, 1);
    EXPECT_NE(claim.out.find("MODULE_STATUS_APP_SERVICE_UNAUTHORIZED"), std::string::npos) << claim.out;

    // ...and the broker refuses it from anyone who asks by hand.
    wire::Frame hello;
    hello.type = wire::Type::Hello;
    hello.service = "Settings Manager";
    std::string frame = wire::encode(hello);
    wire::RecordCursor cur;
    cur.total = frame.size();
    std::size_t n = 0;
    auto hdr = cur.next_header(n);
    std::string record(reinterpret_cast<const char*>(hdr.data()), hdr.size());
    record += frame;
    sockaddr_un addr;
    socklen_t len;
    std::string err;
    ASSERT_TRUE(host::bus::make_address(host::bus::socket_path(), addr, len, err));
    const unsigned char expect_status[4] = {0x14, 0, 0, 0x80};  // MODULE_STATUS_APP_SERVICE_UNAUTHORIZED
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(126);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) _exit(2);
        if (send(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) _exit(3);
        unsigned char buf[256];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        // record header (12) | type u16 2 | pad | status u32
        if (r < 20 || buf[12] != 2 || memcmp(buf + 16, expect_status, 4) != 0) _exit(4);
        _exit(recv(fd, buf, sizeof buf, 0) == 0 ? 0 : 5);  // and then the broker hangs up
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
    EXPECT_TRUE(broker_logged("only root may claim the service name"));
}

TEST_F(RootBusIntegration, NoUserTakesEverySlotAndRootIsServedInTheSlotsKeptForIt) {
    HALVO_REQUIRE_ROOT();
    open_root_to_everyone();
    start_broker({"--max-clients", "8", "--root-clients", "2", "--user-clients", "3"});
    struct Row {
        const char* what;
        uid_t uid;
        int count;
        bool welcomed;
    } rows[] = {
        {"a user up to its share", 65534, 3, true},
        {"the same user past it", 65534, 1, false},
        {"another user", 65533, 3, true},
        {"a third user once only root's slots are left", 65532, 1, false},
        {"root in a slot kept for it", 0, 1, true},
    };
    std::vector<std::unique_ptr<Raw>> held;
    for (auto& r : rows) {
        for (int i = 0; i < r.count; ++i) {
            SCOPED_TRACE(std::string(r.what) + " #" + std::to_string(i));
            auto raw = std::make_unique<Raw>(bus_fixture::connect_as(r.uid, r.uid));
            EXPECT_EQ(raw->try_hello(), std::optional<bool>(r.welcomed));
            held.push_back(std::move(raw));
        }
    }
    EXPECT_TRUE(broker_logged("the most one user may"));
    // A root program takes the last slot and is served.
    auto c = open();
    sync(*c);
    // Every slot is taken now: root's next connection is refused like anyone's.
    Raw late(bus_fixture::connect_as(0, 0));
    EXPECT_EQ(late.try_hello(), std::optional<bool>(false));
}

}  // namespace root_bus_test
