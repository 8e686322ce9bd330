/*
 * Lends open descriptors and asks for readers back by file identity, which is taken from
 * fstat-style data rather than from a path. The single test moves from no lend, through two nested
 * lends of one descriptor, to none again. It then tries descriptors that cannot read, and last an
 * invalid one.
 */
#include "host/fs/lent.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "testing/testing.h"

namespace lent_test {

host::fs::FileIdentity identity_of(int fd) {
    host::fs::Stat st;
    std::error_code ec;
    EXPECT_TRUE(host::fs::stat_fd(fd, st, ec)) << ec.message();
    return st.identity();
}

// A descriptor is lent only while some lend of it lives (lends of one file nest), only
// when it can read, and only for its own file; the copy reads the file.
TEST(Lend, LentWhileALendLivesAndOnlyForReading) {
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir / "a", "abcdef");
    halvo::testing::write_file(dir / "b", "abcdef");
    const int a = ::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC);
    const int b = ::open((dir / "b").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const host::fs::FileIdentity of_a = identity_of(a), of_b = identity_of(b);
    EXPECT_FALSE(host::fs::lent_reader(of_a));
    {
        // Held in an optional so that it can end before the inner lend does, an order that plain
        // scopes could not give.
        std::optional<host::fs::Lend> outer(std::in_place, a);
        EXPECT_TRUE(outer->lent());
        {
            host::fs::Lend inner(a);
            outer.reset();
            host::fs::UniqueFd copy = host::fs::lent_reader(of_a);
            ASSERT_TRUE(copy) << "the inner lend still lives";
            char buf[8] = {};
            // Six bytes read from offset 2 leave four, and the zeroed buffer ends the string.
            EXPECT_EQ(::pread(copy.get(), buf, sizeof buf, 2), 4);
            EXPECT_STREQ(buf, "cdef");
            EXPECT_FALSE(host::fs::lent_reader(of_b)) << "another file of the same bytes";
        }
        // Descriptor a is still open here, so it is the end of the lends that withdraws it.
        EXPECT_FALSE(host::fs::lent_reader(of_a));
    }
    for (const int flags : {O_WRONLY, O_PATH}) {
        SCOPED_TRACE(flags);
        const int fd = ::open((dir / "a").c_str(), flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        host::fs::Lend lend(fd);
        EXPECT_FALSE(lend.lent());
        EXPECT_FALSE(host::fs::lent_reader(of_a));
        ::close(fd);
    }
    host::fs::Lend none(-1);
    EXPECT_FALSE(none.lent());
    ::close(a);
    ::close(b);
}

}  // namespace lent_test
