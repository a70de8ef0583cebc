// The simulator's fingerprint template messages: "T" and "y" bodies and the
// decoding of the server's "y" reply.
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/kelvo_sim.h"

using namespace tarvo::sim;

namespace {

// The body is 'T', the matricula as six two-digit bytes, the template type in two bytes high
// first, the template, zero padding up to tag_position, then 0xA4 and the key type. For '3' the
// tag sits at 357, right after 9 header bytes and a 348-byte template.
TEST(TemplateSim, RegistrationBodyPutsTheKeyTypeAtTheTechnologysTag) {
    auto veri = registration_layout('3');
    ASSERT_TRUE(veri);
    EXPECT_EQ(veri->size, 348u);
    EXPECT_EQ(veri->tag_position, 357u);
    EXPECT_FALSE(registration_layout('0'));
    EXPECT_EQ(registration_layout('7')->size, 320u);

    TemplateRegistration r;
    r.matricula = 123456789012;
    r.template_type = 1;
    r.templ = synthetic_template(320, 5);
    r.key_type = 2;
    r.tag_position = 422;
    std::string body = template_registration_body(r);
    // 9 header bytes plus 320 template bytes plus 93 zero bytes reach 422, and the tag and key
    // type add two more.
    ASSERT_EQ(body.size(), 424u);
    EXPECT_EQ(body.substr(0, 9), std::string("T\x12\x34\x56\x78\x90\x12\x00\x01", 9));
    EXPECT_EQ(body.substr(9, 320), r.templ);
    EXPECT_EQ(body.substr(329, 93), std::string(93, '\0'));
    EXPECT_EQ(body.substr(422), "\xA4\x02");

    r.tag_position = 100;  // the template reaches past it
    // A tag position inside the template, 100 being less than 329, throws.
    EXPECT_THROW(template_registration_body(r), std::invalid_argument);
    r.key_type.reset();
    // Without a key type, neither the padding nor the tag is written: 9 + 320 = 329.
    EXPECT_EQ(template_registration_body(r).size(), 329u);

    // 'y', then matricula 1001 as 00 00 00 00 10 01, then the second argument as one byte.
    EXPECT_EQ(template_request_body(1001, 7), std::string("y\x00\x00\x00\x00\x10\x01\x07", 8));
}

// In the status byte, 1 or 2 alone brings one template of the given size into first, and both
// together fill first and second. 4 adds a 32-byte message. A cut message stays unset, and
// trailing bytes clear complete but keep what was read.
TEST(TemplateSim, ReplyDecoding) {
    const std::string a(348, 'a'), b(348, 'b'), m(32, 'm');
    struct Case {
        const char* name;
        std::string body;
        uint8_t status;
        std::optional<std::string> first, second, message;
        bool complete;
    } cases[] = {
        {"nothing", std::string("y\x00", 2), 0, {}, {}, {}, true},
        {"alternate", std::string("y\x01", 2) + b, 1, b, {}, {}, true},
        {"both and message", "y\x07" + a + b + m, 7, a, b, m, true},
        {"message cut short", "y\x06" + a + "mm", 6, a, {}, {}, false},
        {"bytes after the end", "y\x02" + a + "x", 2, a, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_template_reply(Frame{kText, c.body}, 348);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->first, c.first);
        EXPECT_EQ(r->second, c.second);
        EXPECT_EQ(r->message, c.message);
        EXPECT_EQ(r->complete, c.complete);
    }
    // An upper-case 'Y' body and a data frame are not template replies.
    EXPECT_FALSE(decode_template_reply(Frame{kText, "Y\x00"}, 348));
    EXPECT_FALSE(decode_template_reply(Frame{kData, std::string("y\x00", 2)}, 348));
}

}  // namespace
