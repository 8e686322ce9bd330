#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>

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

// A publish sent by hand; its sender is whoever holds the connection.
void publish(Raw& r, const std::u16string& name, std::u16string data) {
    wire::Frame f;
    f.type = wire::Type::Publish;
    f.message.header = wire::header_template();
    f.message.name = name;
    f.message.data = std::move(data);
    r.send_frame(f);
}

// A subscription by hand: its status, none when no answer came.
std::optional<std::uint32_t> subscribe(Raw& r, std::uint32_t id, std::u16string name) {
    wire::Frame sub;
    sub.type = wire::Type::Subscribe;
    sub.subscription = id;
    sub.text = std::move(name);
    r.send_frame(sub);
    auto ack = r.read_frame();
    if (!ack || ack->type != wire::Type::SubscribeResult || ack->subscription != id) return std::nullopt;
    return ack->status;
}

// Sets a flag callbacks wait for when the test leaves, also by a failed assertion, so the
// client's close does not wait for them for good.
struct SetOnExit {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& flag;
    ~SetOnExit() {
        std::lock_guard lock(mu);
        flag = true;
        cv.notify_all();
    }
};

// Once the broker has answered a frame of a connection, it has handled all before it.
void handled(Raw& r) {
    static std::uint32_t next = 1000000;
    auto st = subscribe(r, next, u"Handled." + host::text::to_utf16(std::to_string(next)));
    ++next;
    ASSERT_TRUE(st);
}

TEST_F(RootBusIntegration, AFloodIntoAClientThatDoesNotReadCostsTheFloodersMessagesOnly) {
    HALVO_REQUIRE_ROOT();
    open_root_to_everyone();
    start_broker({"--queue-limit", "65536"});
    Raw sleeper;  // root's, subscribed and not reading
    sleeper.hello("Svc");
    ASSERT_EQ(subscribe(sleeper, 1, u"Svc.In"), std::optional<std::uint32_t>(0));
    Raw flood(bus_fixture::connect_as(kNobody, kNogroup)), other(bus_fixture::connect_as(65533, 65533));
    flood.hello();
    other.hello();
    auto root = open();
    const std::u16string pad(300, u'.');
    // The flood fills what the kernel holds and the client's queue...
    for (int i = 0; i < 200; ++i) publish(flood, u"Svc.In", u"flood " + std::u16string(2000, u'f'));
    ASSERT_TRUE(broker_logged("is not reading; dropping its oldest messages from client"));
    // ...then root and another user send into it, and the flood goes on.
    for (int i = 0; i < 20; ++i) {
        Message m = Message::make(u"Svc.In", u"root " + pad);
        ASSERT_EQ(root->publish(m), 0u);
    }
    sync(*root);
    for (int i = 0; i < 10; ++i) publish(other, u"Svc.In", u"other " + pad);
    handled(other);
    for (int i = 0; i < 200; ++i) publish(flood, u"Svc.In", u"flood " + std::u16string(2000, u'f'));
    publish(flood, u"Svc.In", u"end");
    std::map<std::string, int> got;
    while (true) {
        auto f = sleeper.read_frame();
        ASSERT_TRUE(f) << got["root"] << " of root's, " << got["other"] << " of the other user's";
        std::string what = utf8(f->message.data.substr(0, f->message.data.find(u' ')));
        ++got[what];
        if (what == "end") break;
    }
    EXPECT_EQ(got["root"], 20);
    EXPECT_EQ(got["other"], 10);
    EXPECT_LT(got["flood"], 400);
    EXPECT_TRUE(broker_logged("dropping its oldest messages from client"));
    EXPECT_TRUE(broker_logged("(uid 65534, pid"));
}

// The module's own queue of deliveries waiting for callbacks follows the same rule: a
// user's flood into a service whose callbacks are held up costs that user's deliveries,
// and root's requests and another user's messages are all served.
TEST_F(RootBusIntegration, AFloodWaitingForCallbacksCostsTheFloodersDeliveriesOnly) {
    HALVO_REQUIRE_ROOT();
    open_root_to_everyone();
    start_broker();
    struct LocalQueue {
        LocalQueue() { halvo::testing::set_env("HALVO_BUS_LOCAL_QUEUE_BYTES", "262144"); }
        ~LocalQueue() { halvo::testing::set_env("HALVO_BUS_LOCAL_QUEUE_BYTES", std::nullopt); }
    } local_queue;
    // Outlive the service's client, whose callbacks use them.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> flood_runs{0};
    Inbox others;
    auto svc = open();
    ASSERT_NE(svc->subscribe(u"Svc.Flood",
                             [&](const Message&) {
                                 ++flood_runs;
                                 std::unique_lock lock(mu);
                                 cv.wait(lock, [&] { return release; });
                                 return abi::MODULE_STATUS_SUCCESS;
                             }),
              0u);
    Client* sp = svc.get();
    ASSERT_NE(svc->subscribe(u"Svc.Scan", [sp](const Message& m) { return sp->reply(m, u"Svc.Scan.Reply", u"done"); }),
              0u);
    SetOnExit unblock{mu, cv, release};
    ASSERT_NE(svc->subscribe(u"Svc.Note", others.handler()), 0u);

    Raw flood(bus_fixture::connect_as(kNobody, kNogroup)), other(bus_fixture::connect_as(65533, 65533));
    flood.hello();
    other.hello();
    const int floods = 200;  // 800 KB, three times the queue
    for (int i = 0; i < floods; ++i) publish(flood, u"Svc.Flood", std::u16string(2000, u'f'));
    handled(flood);
    // Each larger than what a full queue has left.
    for (int i = 0; i < 10; ++i) publish(other, u"Svc.Note", std::u16string(3000, u'o'));
    handled(other);
    Answers answers;
    auto requester = open();
    const int requests = 8;
    for (int i = 0; i < requests; ++i) {
        Message m = Message::make(u"Svc.Scan", host::text::to_utf16(std::to_string(i)) + std::u16string(3000, u's'));
        ASSERT_EQ(requester->request(m, 20000, answers.handler()), 0u);
    }
    ASSERT_TRUE(answers.wait_for(requests)) << answers.all().size() << " of " << requests << " answered";
    for (auto& [st, m] : answers.all()) EXPECT_EQ(st, 0u) << abi::status_name(st);
    ASSERT_TRUE(others.wait_for(10)) << others.size() << " of the other user's 10";
    {
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    }
    sync(*svc);
    EXPECT_LT(flood_runs.load(), floods);
}

// However many connections a user opens, its messages into a process take one delivery
// thread at a time, in the order they came: the first waits until either a second of the
// user's runs beside it or root's message, sent after them all, has run on another thread.
TEST_F(RootBusIntegration, AUsersConnectionsTakeOneDeliveryThread) {
    HALVO_REQUIRE_ROOT();
    open_root_to_everyone();
    start_broker();
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, most = 0, ran = 0;
    bool root_ran = false;
    auto svc = open();
    SetOnExit unblock{mu, cv, root_ran};  // a failed assertion leaves no callback waiting
    ASSERT_NE(svc->subscribe(u"Svc.User",
                             [&](const Message&) {
                                 std::unique_lock lock(mu);
                                 most = std::max(most, ++running);
                                 cv.notify_all();
                                 if (ran++ == 0) cv.wait(lock, [&] { return running > 1 || root_ran; });
                                 --running;
                                 return abi::MODULE_STATUS_SUCCESS;
                             }),
              0u);
    ASSERT_NE(svc->subscribe(u"Svc.Root",
                             [&](const Message&) {
                                 std::lock_guard lock(mu);
                                 root_ran = true;
                                 cv.notify_all();
                                 return abi::MODULE_STATUS_SUCCESS;
                             }),
              0u);
    const int conns = 8;
    std::vector<std::unique_ptr<Raw>> users;
    for (int i = 0; i < conns; ++i) {
        users.push_back(std::make_unique<Raw>(bus_fixture::connect_as(kNobody, kNogroup)));
        users.back()->hello();
    }
    for (auto& u : users) publish(*u, u"Svc.User", u"one");
    for (auto& u : users) handled(*u);
    auto root = open();
    Message m = Message::make(u"Svc.Root", u"root");
    ASSERT_EQ(root->publish(m), 0u);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ran == conns && running == 0; })) << ran << " ran";
    EXPECT_TRUE(root_ran);
    EXPECT_EQ(most, 1);
}

TEST_F(RootBusIntegration, SubscriptionsOfAUserHoldNoMoreThanItsShare) {
    HALVO_REQUIRE_ROOT();
    open_root_to_everyone();
    // A name of 2,000 characters is charged 256 + 4 × 2,000 bytes: 7 fit in 64 KiB.
    start_broker({"--user-subscriptions", "40", "--user-subscription-bytes", "65536"});
    struct Case {
        const char* what;
        std::size_t units;
        int fit;
    } cases[] = {
        {"long names, by bytes", 2000, 7},
        {"short names, by count", 10, 40},
    };
    std::uint32_t id = 1;
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto name = [&](int i) { return host::text::to_utf16(std::to_string(i)) + std::u16string(k.units, u'n'); };
        // One user's two connections share its share; another user has its own; root has none.
        auto a1 = std::make_unique<Raw>(bus_fixture::connect_as(kNobody, kNogroup));
        Raw a2(bus_fixture::connect_as(kNobody, kNogroup)), b(bus_fixture::connect_as(65533, 65533)), root;
        for (Raw* r : {a1.get(), &a2, &b, &root}) r->hello();
        int taken = 0, refused = 0;
        for (int i = 0; i < 2 * k.fit; ++i) {
            auto st = subscribe(i % 2 ? a2 : *a1, id++, name(i));
            ASSERT_TRUE(st);
            *st == 0 ? ++taken : ++refused;
            if (*st) EXPECT_EQ(*st, abi::MODULE_STATUS_NO_MEMORY);
        }
        EXPECT_EQ(taken, k.fit);
        EXPECT_EQ(refused, k.fit);
        for (int i = 0; i < k.fit; ++i) EXPECT_EQ(subscribe(b, id++, name(i)), std::optional<std::uint32_t>(0)) << i;
        EXPECT_EQ(subscribe(b, id++, name(-1)), std::optional<std::uint32_t>(abi::MODULE_STATUS_NO_MEMORY));
        for (int i = 0; i < 2 * k.fit; ++i) EXPECT_EQ(subscribe(root, id++, name(i)), std::optional<std::uint32_t>(0));
        // What a closed connection held is the user's again.
        a1.reset();
        ASSERT_TRUE(halvo::testing::eventually(
            [&] { return subscribe(a2, id++, name(100)) == std::optional<std::uint32_t>(0); }, 10s));
        int again = 1;
        for (int i = 1; i < k.fit; ++i) again += subscribe(a2, id++, name(100 + i)) == std::optional<std::uint32_t>(0);
        EXPECT_EQ(again, (k.fit + 1) / 2);
    }
    EXPECT_TRUE(broker_logged("over the limits of 40 and 65536"));
}

// Another user can neither open the broker's lock nor keep one the broker would use: a
// lock file others could have opened (left wider by an older broker, made by a user, a
// link) is replaced, never followed.
TEST_F(RootBusIntegration, NoOtherUserCanHoldTheBrokersLock) {
    HALVO_REQUIRE_ROOT();
    open_root_to_everyone();
    const fs::path lock = host::bus::socket_path().string() + ".lock";
    const fs::path victim = root_.root() / "victim";
    halvo::testing::write_file(victim, "root's");
    ::chmod(victim.c_str(), 0644);
    fs::create_directories(lock.parent_path());
    ::chmod(lock.parent_path().c_str(), 0755);
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool held_by_nobody;  // uid 65534 opens what is there and holds a shared lock
    } cases[] = {
        {"none yet", [] {}, false},
        {"root's, readable by all",
         [&] {
             halvo::testing::write_file(lock, "");
             ::chmod(lock.c_str(), 0644);
         },
         true},
        {"a user's own",
         [&] {
             halvo::testing::write_file(lock, "");
             ::chmod(lock.c_str(), 0600);
             ASSERT_EQ(::chown(lock.c_str(), kNobody, kNogroup), 0);
         },
         true},
        {"a link to root's file", [&] { fs::create_symlink(victim, lock); }, false},
        {"a folder", [&] { fs::create_directory(lock); }, false},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove(lock);
        k.prepare();
        // The holder: a process of uid 65534 that keeps its lock until told.
        int ready[2], done[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
        pid_t holder = -1;
        if (k.held_by_nobody) {
            holder = fork();
            if (holder == 0) {
                close(done[1]);
                if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(126);
                int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
                char ok = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) == 0 ? 'y' : 'n';
                (void)!write(ready[1], &ok, 1);
                char c;
                (void)!read(done[0], &c, 1);
                _exit(0);
            }
        }
        close(ready[1]);
        close(done[0]);
        char ok = 0;
        if (holder > 0) EXPECT_EQ(read(ready[0], &ok, 1), 1);
        EXPECT_TRUE(holder < 0 || ok == 'y') << "the user could not take the lock it was given";
        start_broker();
        struct stat st{};
        EXPECT_EQ(lstat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(halvo::testing::read_file(victim), "root's");
        for (auto& e : fs::directory_iterator(lock.parent_path()))
            EXPECT_NE(e.path().filename().string().rfind(".bus.sock.lock", 0), 0u) << "left behind: " << e.path();
        // Now the user can open it no more.
        pid_t opener = fork();
        if (opener == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(126);
            _exit(::open(lock.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
        }
        int status = 0;
        waitpid(opener, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        close(done[1]);
        close(ready[0]);
        if (holder > 0) waitpid(holder, nullptr, 0);
        EXPECT_EQ(stop_broker().exit_code, 0);
    }
    EXPECT_TRUE(broker_logged("which others could have held"));
}

}  // namespace root_bus_test
