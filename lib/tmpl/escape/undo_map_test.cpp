// UndoMap, where the escaper's trial passes keep their decisions: a rollback
// gives back exactly the state at its mark, whatever was set since and in
// whatever order, marks nest, and values a rollback drops are released.
#include "lib/tmpl/escape/undo_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tmpl {
namespace {

using Names = UndoMap<std::string, int, std::map<std::string, int, std::less<>>>;
using State = std::map<std::string, int, std::less<>>;

TEST(UndoMap, RollbackRestoresTheStateAtTheMark) {
  Names m;
  m.set("a", 1);
  const Names::Mark start = m.mark();
  // One key written several times and a new key: the value at the mark
  // comes back, not one written in between.
  m.set("a", 2);
  m.set("b", 3);
  m.set("a", 4);
  m.set("b", 5);
  EXPECT_EQ(m.items(), (State{{"a", 4}, {"b", 5}}));
  m.rollback(start);
  EXPECT_EQ(m.items(), (State{{"a", 1}}));
  ASSERT_NE(m.find(std::string_view("a")), nullptr);
  EXPECT_EQ(*m.find(std::string_view("a")), 1);
  EXPECT_EQ(m.find(std::string_view("b")), nullptr);
  m.rollback(start);  // nothing since the mark
  EXPECT_EQ(m.items(), (State{{"a", 1}}));
  m.rollback(0);
  EXPECT_TRUE(m.items().empty());
}

TEST(UndoMap, MarksNest) {
  Names m;
  const Names::Mark outer = m.mark();
  m.set("x", 1);
  // A refused inner trial: only its own changes go.
  const Names::Mark refused = m.mark();
  m.set("x", 2);
  m.set("y", 2);
  m.rollback(refused);
  EXPECT_EQ(m.items(), (State{{"x", 1}}));
  // An accepted inner trial stays...
  m.set("x", 3);
  m.set("z", 3);
  EXPECT_EQ(m.items(), (State{{"x", 3}, {"z", 3}}));
  // ...until the trial around it is refused too.
  m.rollback(outer);
  EXPECT_TRUE(m.items().empty());
  m.set("x", 4);  // and the map goes on from there
  EXPECT_EQ(m.items(), (State{{"x", 4}}));
}

TEST(UndoMap, DroppedValuesAreReleased) {
  // Pointer keys and shared values, as the escaper's edits of nodes and its
  // derived trees use them.
  const int node = 0;
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  {
    UndoMap<const int*, std::shared_ptr<int>, std::unordered_map<const int*, std::shared_ptr<int>>> m;
    m.set(&node, first);
    const auto trial = m.mark();
    m.set(&node, second);
    EXPECT_EQ(first.use_count(), 2);  // the log keeps it for a rollback
    m.rollback(trial);
    ASSERT_NE(m.find(&node), nullptr);
    EXPECT_EQ(*m.find(&node), first);
    EXPECT_EQ(second.use_count(), 1);
    m.rollback(0);
    EXPECT_EQ(m.find(&node), nullptr);
    EXPECT_EQ(first.use_count(), 1);
    // Destroyed in the middle of a trial, with changes logged.
    m.set(&node, first);
    m.set(&node, second);
  }
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 1);
}

}  // namespace
}  // namespace tmpl
