/*
 * Runs a table of addresses through mailbox::Canonical and compares the result with the one
 * spelling expected, or expects a refusal. In accepted addresses ASCII letters become lower case
 * and the domain takes its ASCII form, while the local part keeps its non-ASCII characters, merely
 * composed.
 */
#include "platform/mailbox/mailbox.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// An empty canonical can stand for a refusal because an accepted address has at least a local
// part, an "@" and a domain.
struct Case {
    const char* name;
    std::string address;
    std::string canonical;  // empty: refused
};

TEST(Mailbox, CanonicalForms) {
    // 185 octets in labels of at most 63.
    const std::string domain = std::string(60, 'b') + "." + std::string(60, 'c') + "." + std::string(58, 'd') + ".test";
    const Case cases[] = {
        {"plain", "vx@strasse.test", "vx@strasse.test"},
        {"ASCII case in both parts", "VX@Strasse.TEST", "vx@strasse.test"},
        {"blanks and tabs around", " \tvx@strasse.test\t ", "vx@strasse.test"},
        {"sharp s stays", "vx@straße.test", "vx@xn--strae-oqa.test"},
        {"accent in the domain", "vx@strasse.tést", "vx@strasse.xn--tst-bma"},
        {"the A-label itself", "vx@strasse.xn--tst-bma", "vx@strasse.xn--tst-bma"},
        {"decomposed accent in the domain", "vx@strasse.te\u0301st", "vx@strasse.xn--tst-bma"},
        {"accent in the local part kept", "\u00e9x@strasse.test", "\u00e9x@strasse.test"},
        {"decomposed local part composed", "e\u0301x@strasse.test", "\u00e9x@strasse.test"},
        {"non-ASCII capitals in the local part kept", "\u00c9X@strasse.test", "\u00c9x@strasse.test"},
        {"sharp s in the local part", "stra\u00dfe@x.test", "stra\u00dfe@x.test"},
        {"full-width local part kept", "\uff56x@strasse.test", "\uff56x@strasse.test"},
        {"last @ splits", "\"a@b\"@x.test", "\"a@b\"@x.test"},
        {"254 octets", std::string(68, 'a') + "@" + domain, std::string(68, 'a') + "@" + domain},

        {"255 octets", std::string(69, 'a') + "@" + domain, ""},
        {"a label of 64 octets", "vx@" + std::string(64, 'b') + ".test", ""},
        {"longer than 254 only in canonical form", std::string(240, 'a') + "@t\u00e9st.xy", ""},
        {"empty", "", ""},
        {"blanks only", "  ", ""},
        {"no @", "vx.strasse.test", ""},
        {"empty local part", "@strasse.test", ""},
        {"empty domain", "vx@", ""},
        {"ligature st in the domain", "vx@\ufb06rasse.test", ""},
        {"full-width domain", "vx@\uff53trasse.test", ""},
        {"non-ASCII capital in the domain", "vx@strasse.t\u00c9st", ""},
        {"zero-width space", "v\u200bx@strasse.test", ""},
        {"zero-width joiner in the domain", "vx@stras\u200dse.test", ""},
        {"soft hyphen", "v\u00adx@strasse.test", ""},
        {"byte order mark", "\ufeffvx@strasse.test", ""},
        {"right-to-left override", "v\u202ex@strasse.test", ""},
        {"NUL", std::string("vx\0@strasse.test", 16), ""},
        {"line feed at the end", "vx@strasse.test\n", ""},
        {"DEL", "v\x7fx@strasse.test", ""},
        {"C1 control", "v\u0085x@strasse.test", ""},
        {"no-break space", "vx@strasse.test\u00a0", ""},
        {"ideographic space", "vx\u3000@strasse.test", ""},
        {"invalid UTF-8", "v\xc3x@strasse.test", ""},
        {"bad punycode", "vx@xn--zz.test", ""},
    };
    for (const auto& c : cases) {
        auto canonical = mailbox::Canonical(c.address);
        if (c.canonical.empty()) {
            // Prints the unexpected result when an address that should be refused is accepted.
            EXPECT_FALSE(canonical) << c.name << ": " << (canonical ? *canonical : "");
        } else {
            // ASSERT rather than EXPECT, since the next line dereferences the result and must not
            // run after a refusal.
            ASSERT_TRUE(canonical) << c.name << ": " << canonical.error().Message();
            EXPECT_EQ(*canonical, c.canonical) << c.name;
        }
    }
}

}  // namespace
