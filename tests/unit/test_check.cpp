// The settings check shows ACESSO without a password in it.
#include <gtest/gtest.h>

#include "host/check.h"

namespace {

TEST(SettingsCheckText, ConnectStringPasswordsAreHidden) {
    struct Case {
        const char* acesso;
        const char* shown;
    } cases[] = {
        {"alias", "alias"},
        {"postgresql://dbhost:5432/tarvo", "postgresql://dbhost:5432/tarvo"},
        {"postgresql://CAUSU@dbhost/tarvo", "postgresql://CAUSU@dbhost/tarvo"},
        {"postgresql://CAUSU:segredo@dbhost:5432/tarvo", "postgresql://CAUSU:***@dbhost:5432/tarvo"},
        {"postgres://u:p%40ss@h/db?sslmode=require", "postgres://u:***@h/db?sslmode=require"},
        {"postgresql:///tarvo?host=/tmp&password=segredo&port=5433",
         "postgresql:///tarvo?host=/tmp&password=***&port=5433"},
        {"postgresql:///tarvo?password=segredo", "postgresql:///tarvo?password=***"},
        {"password=segredo", "password=***"},
        {"postgresql:///tarvo?host=/tmp&xpassword=visto", "postgresql:///tarvo?host=/tmp&xpassword=visto"},
        {"postgresql://h/db?options=a@b:c", "postgresql://h/db?options=a@b:c"},
    };
    for (const Case& c : cases) EXPECT_EQ(tarvo::connect_string_shown(c.acesso), c.shown) << c.acesso;
}

}  // namespace
