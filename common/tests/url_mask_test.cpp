#include "common/url_mask.hpp"

#include <gtest/gtest.h>

namespace {

struct MaskCase {
  const char* url;
  const char* shown;
};

class MaskTable : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskTable, HidesOnlyThePassword) {
  EXPECT_EQ(common::mask_url_password(GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, MaskTable,
    testing::Values(MaskCase{"mysql://user:secret@host:3306/db", "mysql://user:****@host:3306/db"},
                    MaskCase{"mongodb://u:p%40ss@h1,h2/db?authSource=admin",
                             "mongodb://u:****@h1,h2/db?authSource=admin"},
                    MaskCase{"redis://:pw@127.0.0.1:6379/0", "redis://:****@127.0.0.1:6379/0"},
                    MaskCase{"redis://u:p@ss@h", "redis://u:****@h"},
                    MaskCase{"mysql://user@host/db", "mysql://user@host/db"},
                    MaskCase{"mysql://host/db?x=a:b@c", "mysql://host/db?x=a:b@c"},
                    MaskCase{"", ""},
                    // Passwords with characters that end the authority early.
                    MaskCase{"mysql://u:pa/ss@h:3306/db", "mysql://u:****@h:3306/db"},
                    MaskCase{"mysql://root:ab#12@localhost/db", "mysql://root:****@localhost/db"},
                    MaskCase{"mysql://u:a?b@h/db", "mysql://u:****@h/db"},
                    MaskCase{"mongodb://u:p/w@h/db?x=y", "mongodb://u:****@h/db?x=y"},
                    MaskCase{"mongodb://u:p@h1,h2/db?opt=a@b", "mongodb://u:****@h1,h2/db?opt=a@b"},
                    MaskCase{"u:pw@host/db", "u:****@host/db"},
                    MaskCase{"mysql://host:3306/db", "mysql://host:3306/db"},
                    MaskCase{"not a url", "not a url"}));

}  // namespace
