// The parameter descriptions: the encoder writes what the decoder reads, for
// every method, and a description that misses, repeats or reorders a member
// is caught when it is compiled.
#include <gtest/gtest.h>

#include "protocol/request.hpp"

namespace qavix::protocol {
namespace {

// The accepted case: two members, two fields, in the order of declaration. An optional member
// needs a field like any other.
struct Described {
    std::string a;
    std::optional<std::uint64_t> b;
    static constexpr auto fields() { return std::tuple{field("a", &Described::a), field("b", &Described::b)}; }
};
// `b` has no field, so one field stands against two members.
struct MissesOne {
    std::string a;
    std::string b;
    static constexpr auto fields() { return std::tuple{field("a", &MissesOne::a)}; }
};
// Two fields for two members, so counting them finds nothing wrong. Both point at `a`, and `b`
// stays undescribed.
struct NamesOneTwice {
    std::string a;
    std::string b;
    static constexpr auto fields() { return std::tuple{field("a", &NamesOneTwice::a), field("b", &NamesOneTwice::a)}; }
};
// Each member is pointed at once, and only the written name "a" collides. An object written from
// it would hold the same key twice.
struct RepeatsAName {
    std::string a;
    std::string b;
    static constexpr auto fields() { return std::tuple{field("a", &RepeatsAName::a), field("a", &RepeatsAName::b)}; }
};
// Both members are described once under their own names. Only the order differs from the
// declaration, and that alone has to be refused.
struct Reordered {
    std::string a;
    bool b = false;
    static constexpr auto fields() { return std::tuple{field("b", &Reordered::b), field("a", &Reordered::a)}; }
};
// The refused shapes are asserted through a false result, not through a failed build. The check
// must therefore stay usable in a constant expression and return false for them instead of failing
// to compile itself.
static_assert(describes_every_member<Described>());
static_assert(!describes_every_member<MissesOne>());
static_assert(!describes_every_member<NamesOneTwice>());
static_assert(!describes_every_member<RepeatsAName>());
static_assert(!describes_every_member<Reordered>());

// Builds a map from plain literals. A name given twice keeps its last value, because
// insert_or_assign overwrites.
SecretMap secrets(std::initializer_list<std::pair<const char*, const char*>> items) {
    SecretMap m;
    for (const auto& [k, v] : items) m.insert_or_assign(k, Secret(v));
    return m;
}

// Every method with every member set, and with only what it needs.
TEST(RequestCodec, WhatIsWrittenReadsBackTheSame) {
    // The entries initialize their structs by position, so a member added or moved in a params
    // struct shifts the values here. Some values are picked for their edges: a quote that must be
    // escaped, an empty argument, an empty list beside an absent one, and the largest 32-bit
    // unsigned number.
    const std::vector<Request> requests = {
        {Method::Store, StoreParams{"tok", secrets({{"A", "1"}, {"B", "x\"y"}}), 60}},
        {Method::Run, RunParams{"echo hi", "/tmp", std::vector<std::string>{"A", "B"},
                                std::vector<std::string>{"umask=077", "limit.core=0:-"}, std::vector<std::string>{"A"},
                                std::vector<std::string>{"DEV_"}, "mcp:agent", std::nullopt}},
        {Method::Run, RunParams{"true", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt}},
        {Method::Reveal, RevealParams{"A"}},
        {Method::RevealConfirm, ConfirmParams{"ch", "123456"}},
        {Method::AddSecrets, SecretsParams{secrets({{"K", "v"}})}},
        {Method::Extend, TtlParams{5}},
        {Method::Extend, TtlParams{}},
        {Method::SetupWebauthnComplete, SetupCompleteParams{"payload", Secret("key"), "salt"}},
        {Method::UnlockWebauthnComplete, UnlockCompleteParams{"payload", Secret("key"), 30}},
        {Method::RegisterEncrypted, RegisterEncryptedParams{"/a.tar", "docs", 4294967295u, 12}},
        {Method::UnregisterEncrypted, IdParams{"id-1"}},
        {Method::MarkDecrypted, PathParams{"/a.tar"}},
        {Method::CleanupEncrypted, CleanupParams{true}},
        {Method::RemoveSecrets, NamesParams{{"A", "B"}}},
        {Method::SetupLocalWithBackupKey, BackupKeyParams{Secret("bk")}},
        {Method::Exec, ExecParams{"/bin/env", {"env", ""}, {"PATH=/bin"}, secrets({{"V", "$env[A]"}}), true, "/",
                                  24, 80, std::vector<std::string>{"nice=5"}, std::vector<std::string>{},
                                  std::vector<std::string>{"A"}, "mcp:x", "off", secrets({{"F", "$env[A]"}}),
                                  std::vector<std::string>{"stdout", "stderr"}}},
        {Method::Exec, ExecParams{"/bin/true", {"true"}, {}, {}, false, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt}},
        {Method::Status, NoParams{}},
    };
    for (const Request& r : requests) {
        const std::string text = request_to_compact(r);
        const auto back = decode_request(text);
        ASSERT_TRUE(back) << text << ": " << back.error();
        EXPECT_EQ(back->method, r.method) << text;
        // Parameters are compared through their encoded text, so the structs need no equality
        // operator. A value the decoder dropped or changed shows up as different text.
        EXPECT_EQ(request_to_compact(*back), text);
        // The client's form (members sorted) reads back the same too.
        Secret line;
        append_request_line(line, r);
        const auto sent = decode_request(line.view());
        ASSERT_TRUE(sent) << line.view() << ": " << sent.error();
        EXPECT_EQ(request_to_compact(*sent), text) << line.view();
    }
}

TEST(RequestCodec, TheClientsFormSortsMembersAndLeavesOutEmptyParams) {
    const auto line = [](const Request& r) {
        Secret out;
        append_request_line(out, r);
        return out.str();
    };
    EXPECT_EQ(line({Method::Extend, TtlParams{}}), R"({"method":"extend"})");
    EXPECT_EQ(line({Method::Status, NoParams{}}), R"({"method":"status"})");
    // The secrets are given as b, a and come out as a, b. The quote and the newline inside the
    // value come out escaped.
    EXPECT_EQ(line({Method::Store, StoreParams{"t", secrets({{"b", "2"}, {"a", "q\"\n"}}), 1}}),
              R"({"method":"store","params":{"secrets":{"a":"q\"\n","b":"2"},"token":"t","ttl":1}})");
    // `all` is written even though it is false, since it is not optional, and so are the empty
    // `env` and `inject`. The unset optionals leave no trace.
    EXPECT_EQ(line({Method::Exec, ExecParams{"p", {"x"}, {}, {}, false, "/w", 2, 3, {}, {}, {}, {}, {}, {}, {}}}),
              R"({"method":"exec","params":{"all":false,"args":["x"],"cols":3,"env":[],"inject":{},"program":"p",)"
              R"("rows":2,"working_dir":"/w"}})");
}

TEST(RequestCodec, MembersAreWrittenInDescriptionOrderAndEmptyOptionalsLeftOut) {
    // The third argument is an optional that holds an empty list, so `scope` is written as []. The
    // bare {} arguments after it are optionals holding nothing, and they are left out.
    EXPECT_EQ(request_to_compact({Method::Run, RunParams{"c", std::nullopt, std::vector<std::string>{}, {}, {}, {}, {}, {}}}),
              R"({"method":"run","params":{"command":"c","scope":[]}})");
    EXPECT_EQ(request_to_compact(
                  {Method::Exec, ExecParams{"p", {}, {}, {}, false, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}}),
              R"({"method":"exec","params":{"program":"p","args":[],"env":[],"inject":{},"all":false}})");
    // `all` may be left out of a request, and then it is false.
    const auto exec = decode_request(R"({"method":"exec","params":{"program":"p","args":[],"env":[],"inject":{}}})");
    ASSERT_TRUE(exec) << exec.error();
    EXPECT_FALSE(std::get<ExecParams>(exec->params).all);
}

}  // namespace
// An approval's token rides in the envelope, beside `method` and `params` in
// any order; the client writes it first (sorted), and it is read once.
TEST(RequestCodec, TheApprovalTokenIsAnEnvelopeMember) {
    // The approval is no part of the parameters, so it is set on the request after the method and
    // params are given.
    Request r{Method::Reveal, RevealParams{"A"}};
    r.approval = Secret("t0k");
    Secret line;
    append_request_line(line, r);
    EXPECT_EQ(line.view(), R"({"approval":"t0k","method":"reveal","params":{"name":"A"}})");
    // The compact form puts the approval last, while the sorted client line above puts it first.
    // Both forms have to be kept as they are.
    EXPECT_EQ(request_to_compact(r), R"({"method":"reveal","params":{"name":"A"},"approval":"t0k"})");
    // In the last two texts `params` comes before `method`. Its type depends on the method, so the
    // decoder has to cope with parameters it cannot interpret yet.
    for (const char* text : {R"({"approval":"t0k","method":"reveal","params":{"name":"A"}})",
                             R"({"method":"reveal","approval":"t0k","params":{"name":"A"}})",
                             R"({"params":{"name":"A"},"method":"reveal","approval":"t0k"})",
                             R"({"params":{"name":"A"},"approval":"t0k","method":"reveal"})"}) {
        auto back = decode_request(text);
        ASSERT_TRUE(back) << text << ": " << back.error();
        ASSERT_TRUE(back->approval) << text;
        EXPECT_EQ(back->approval->view(), "t0k") << text;
        EXPECT_EQ(std::get<RevealParams>(back->params).name, "A") << text;
    }
    // A method without parameters still carries its approval, and no `params` member appears when
    // it is written again.
    auto unit = decode_request(R"({"method":"backup_key","approval":"x"})");
    ASSERT_TRUE(unit) << unit.error();
    EXPECT_EQ(request_to_compact(*unit), R"({"method":"backup_key","approval":"x"})");
    // Without the member the optional stays empty, which differs from an approval holding an empty
    // string.
    EXPECT_FALSE(decode_request(R"({"method":"status"})")->approval);

    const std::pair<const char*, const char*> refused[] = {
        {R"({"approval":"a","approval":"b","method":"status"})", "duplicate field `approval`"},
        {R"({"approval":5,"method":"status"})", "invalid type: integer `5`, expected a string"},
        {R"({"approval":"a"})", "missing field `method`"},
    };
    for (const auto& [text, error] : refused) {
        auto r2 = decode_request(text);
        ASSERT_FALSE(r2) << text;
        // rfind with position 0 matches only at the start, so this is a prefix test. The decoder
        // may add detail after the expected words without breaking it.
        EXPECT_EQ(r2.error().rfind(error, 0), 0u) << text << ": " << r2.error();
    }
}

}  // namespace qavix::protocol
