// Requirement texts: which parse, and which identities they admit.

#include "Platform/CodeSigning/Requirement.hpp"

#include <gtest/gtest.h>

namespace {

using CVPlatformCodeSigning::CodeIdentity;
using CVPlatformCodeSigning::Requirement;

// The two requirements the system writes (for the volume endpoint and for both services).
const std::string endpointRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"Z9Q4H7K2X8\" and identifier \"org.corvane.app\"";
// The team clause is the same as in the endpoint requirement. The parentheses group the three
// identifier alternatives so that "or" stays inside the clause.
const std::string servicesRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"Z9Q4H7K2X8\" and (identifier "
    "\"org.corvane.app.xpcservice.installer\" or identifier \"org.corvane.app\" or identifier "
    "\"org.corvane.app.fsmodule.dorvikfs\")";

TEST(Requirement, TheSystemsTextsAndTheirFormsParse) {
    // Other accepted forms are a bare anchor clause, identifier written with "=", doubled
    // parentheses, and quotes escaped inside the string.
    for (const std::string& text : {endpointRequirement, servicesRequirement, std::string("anchor apple generic"),
                                    std::string("identifier = \"a\""), std::string("((identifier \"a\"))"),
                                    std::string("identifier \"with \\\"quote\\\"\"")}) {
        SCOPED_TRACE(text);
        auto requirement = Requirement::parse(text);
        ASSERT_TRUE(requirement) << requirement.error();
        // text() returns the input exactly as it was given, not a rebuilt form.
        EXPECT_EQ(requirement->text(), text);
    }
}

TEST(Requirement, TextsThatDoNotParseAreRefused) {
    // Each text breaks one rule: an incomplete or other anchor, an unquoted or unterminated
    // string, another certificate field or position, a dangling or doubled operator, unbalanced
    // parentheses, two clauses with no operator, an unknown symbol, or a negation.
    const char* texts[] = {
        "",
        "anchor apple",
        "anchor google generic",
        "identifier org.corvane.app",          // unquoted
        "identifier \"unterminated",
        "certificate leaf[subject.CN] = \"X\"", // another field
        "certificate root[subject.OU] = \"X\"",
        "identifier \"a\" and",
        "identifier \"a\" or or identifier \"b\"",
        "(identifier \"a\"",
        "identifier \"a\")",
        "identifier \"a\" identifier \"b\"",
        "identifier \"a\" & identifier \"b\"",
        "not identifier \"a\"",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto requirement = Requirement::parse(text);
        EXPECT_FALSE(requirement.has_value());
        if (!requirement) {
            // A refusal must come with a non-empty message that explains it.
            EXPECT_FALSE(requirement.error().empty());
        }
    }
    // The parentheses are balanced, but nesting 200 deep is still refused.
    std::string deep(200, '(');
    deep += "identifier \"a\"" + std::string(200, ')');
    EXPECT_FALSE(Requirement::parse(deep).has_value());
}

TEST(Requirement, AdmitsExactlyTheNamedIdentities) {
    struct Case {
        CodeIdentity identity;
        bool endpoint;
        bool services;
    };
    // Matching is exact and case-sensitive. A trailing space or one changed letter fails, and a
    // wrong team fails both requirements.
    const Case cases[] = {
        {{"Z9Q4H7K2X8", "org.corvane.app"}, true, true},
        {{"Z9Q4H7K2X8", "org.corvane.app.fsmodule.dorvikfs"}, false, true},
        {{"Z9Q4H7K2X8", "org.corvane.app.xpcservice.installer"}, false, true},
        {{"Z9Q4H7K2X8", "org.corvane.app.launchservice.broker"}, false, false},
        {{"AAAAAAAAAA", "org.corvane.app"}, false, false},
        {{"Z9Q4H7K2X8", "org.corvane.App"}, false, false},
        {{"Z9Q4H7K2X8", "org.corvane.app "}, false, false},
    };
    auto endpoint = Requirement::parse(endpointRequirement);
    auto services = Requirement::parse(servicesRequirement);
    ASSERT_TRUE(endpoint && services);
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.identity.teamIdentifier + " " + testCase.identity.identifier);
        EXPECT_EQ(endpoint->isSatisfiedBy(testCase.identity), testCase.endpoint);
        EXPECT_EQ(services->isSatisfiedBy(testCase.identity), testCase.services);
    }
}

TEST(Requirement, AndBindsTighterThanOr) {
    // Parsed as "a or (b and team T)". If "or" bound tighter, {"other", "a"} would fail because
    // its team is not T.
    auto requirement = Requirement::parse("identifier \"a\" or identifier \"b\" and certificate leaf[subject.OU] = \"T\"");
    ASSERT_TRUE(requirement);
    EXPECT_TRUE(requirement->isSatisfiedBy({"other", "a"}));
    EXPECT_TRUE(requirement->isSatisfiedBy({"T", "b"}));
    EXPECT_FALSE(requirement->isSatisfiedBy({"other", "b"}));
}

} // namespace
