// Small helpers shared by the graph tests: build inputs, attach symbols, run
// one node's inference and compare against an expected outcome.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/allocator.h"
#include "graph/graph.h"
#include "graph/infer.h"

namespace tazu::test {

inline std::vector<uint64_t> shapeOf(const Graph& g, uint32_t v) {
    return {g.values[v].shape.begin(), g.values[v].shape.end()};
}

// One entry per axis ("" where absent); empty when the value has no list.
inline std::vector<std::string> symsOf(const Graph& g, uint32_t v) {
    std::vector<std::string> out;
    for (const OptName& s : g.values[v].dim_symbols) out.push_back(s ? std::string(*s) : std::string());
    return out;
}

inline uint32_t input(Graph& g, DType t, std::initializer_list<uint64_t> shape) {
    std::vector<uint64_t> s(shape);
    auto r = g.addInput(t, s);
    EXPECT_TRUE(r.has_value());
    return r.value_or(0);
}

// Names axes of `v`; nullptr leaves an axis unnamed. Names are static strings.
inline void nameAxes(Graph& g, uint32_t v, std::initializer_list<const char*> names) {
    auto* arr = g.arena.array<OptName>(names.size());
    size_t i = 0;
    for (const char* n : names) {
        if (n) arr[i] = std::string_view(n);
        ++i;
    }
    g.values[v].dim_symbols = std::span<OptName>(arr, names.size());
}

struct In {
    DType t;
    std::vector<uint64_t> shape;
};

// Expected outcome of one inference: an error, or the output's dtype and shape.
struct Want {
    std::optional<Error> err;
    DType t = DType::f32;
    std::vector<uint64_t> shape;
};
inline Want gives(DType t, std::vector<uint64_t> shape) { return {std::nullopt, t, std::move(shape)}; }
inline Want refuses(Error e) { return {e, DType::f32, {}}; }

using AddFn = std::function<Result<uint32_t>(Graph&, const std::vector<uint32_t>&)>;

struct Case {
    const char* name;
    std::vector<In> ins;
    AddFn add;
    Want want;
};

// Builds a fresh graph per case: the inputs, then the node, then infers it.
inline void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Graph g = Graph::init(pageAllocator());
        std::vector<uint32_t> ids;
        for (const In& in : c.ins) {
            auto r = g.addInput(in.t, in.shape);
            ASSERT_TRUE(r.has_value());
            ids.push_back(*r);
        }
        auto out = c.add(g, ids);
        ASSERT_TRUE(out.has_value()) << errorName(out.error());
        Node* node = g.lastNode();
        ASSERT_NE(node, nullptr);
        Status st = inferNode(g, *node);
        if (c.want.err) {
            ASSERT_FALSE(st.has_value()) << "accepted";
            EXPECT_STREQ(errorName(st.error()), errorName(*c.want.err));
        } else {
            ASSERT_TRUE(st.has_value()) << errorName(st.error());
            ASSERT_TRUE(g.values[*out].dtype.has_value());
            EXPECT_STREQ(dtypeName(*g.values[*out].dtype), dtypeName(c.want.t));
            EXPECT_EQ(shapeOf(g, *out), c.want.shape);
        }
    }
}

}  // namespace tazu::test
