// Lenient reading and ordered writing of the service's records.
#include "api/records.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

// Wraps one record in an array, as the parser takes only lists. A failed parse is recorded with
// EXPECT and a default record returned, because the ASSERT macros cannot be used in a function
// that returns a value.
Livery one_livery(const std::string& body) {
  auto list = parse_livery_list("[" + body + "]");
  EXPECT_TRUE(list.ok()) << body << ": " << (list.ok() ? "" : list.error().detail);
  if (!list.ok() || list->size() != 1) return {};
  return list->front();
}

// The counterpart for bodies that must be refused: besides returning the detail text, it checks
// that the error kind is Json.
std::string list_error(const std::string& body) {
  auto list = parse_livery_list(body);
  EXPECT_FALSE(list.ok()) << body;
  if (list.ok()) return {};
  EXPECT_EQ(list.error().kind, ErrorKind::Json);
  return list.error().detail;
}

TEST(RecordsRead, TopLevelFormsAndDefaults) {
  Livery only_id = one_livery(R"({"id":5})");
  Livery expected;
  expected.id = 5;
  EXPECT_EQ(only_id, expected);

  EXPECT_EQ(one_livery("{}"), Livery{});
  // A record may also be written as an array, and an empty one leaves each member at its default.
  EXPECT_EQ(one_livery("[]"), Livery{});
  EXPECT_EQ(one_livery(R"({"title":"x"})").id, 0);
  EXPECT_EQ(one_livery(R"({"id":-3})").id, -3);

  // In the array form values are assigned by position in declared order: id, uuid, folder_name.
  // Positions left out keep their defaults.
  Livery arr = one_livery(R"([7,"u-1","folder"])");
  EXPECT_EQ(arr.id, 7);
  EXPECT_EQ(arr.uuid, "u-1");
  EXPECT_EQ(arr.folder_name, "folder");
  EXPECT_EQ(arr.title, "");

  // Unknown keys may repeat; known ones may not.
  EXPECT_EQ(one_livery(R"({"id":1,"x":1,"x":{"deep":[1,2]}})").id, 1);
  // A repeated known member fails the whole list, not just this record.
  EXPECT_NE(list_error(R"([{"id":1,"title":"a","title":"b"}])").find("duplicate field `title`"),
            std::string::npos);
  // A repeated member inside a nested record keeps the last value.
  EXPECT_EQ(one_livery(R"({"author":{"name":"a","name":"b"}})").author.name, "b");
}

TEST(RecordsRead, AnswersThatFailAsAWhole) {
  struct Case {
    const char* body;
    const char* needle;
  };
  // The id is strict: a text, 5.0, 1e3 or null is refused, although two of these have whole
  // values. 9223372036854775808 is 2^63, one above the largest i64, and gives "invalid value"; one
  // below the smallest gives "invalid type" instead. The long array has 17 values for the 16
  // members of a livery, so its last one is trailing.
  const Case cases[] = {
      {R"([{"id":"5"}])", "invalid type: string \"5\", expected i64"},
      {R"([{"id":5.0}])", "expected i64"},
      {R"([{"id":1e3}])", "expected i64"},
      {R"([{"id":null}])", "invalid type: null, expected i64"},
      {R"([{"id":true}])", "expected i64"},
      {R"([{"id":9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([{"id":-9223372036854775809}])", "invalid type"},
      {R"([null])", "invalid type: null, expected struct Livery"},
      {R"([{"id":1}, 5])", "expected struct Livery"},
      {R"([[1,"","",[],"","","","",0,0,{},{},"",{},[],"acc","extra"]])", "trailing characters"},
      {R"({"id":1})", "expected a sequence"},
      {R"([{"id":1}] trailing)", "at line 1 column"},
      {R"([{"id":1},)", "at line 1 column"},
      {"", "at line 1 column"},
  };
  for (const auto& c : cases) {
    std::string e = list_error(c.body);
    EXPECT_NE(e.find(c.needle), std::string::npos) << c.body << " -> " << e;
    // Each refusal must name a position, including those about a wrong type in well-formed JSON.
    EXPECT_NE(e.find(" at line "), std::string::npos) << c.body << " -> " << e;
  }
  // Line and column of a fault on a later line.
  std::string e = list_error("[\n  {\"id\": 1},\n  {\"id\": \"x\"}\n]");
  EXPECT_NE(e.find("at line 3 column"), std::string::npos) << e;

  // The other parsers name their own record type in the message, so a failure shows which reply
  // was wrong.
  auto user = parse_current_user("\"text\"");
  ASSERT_FALSE(user.ok());
  EXPECT_NE(user.error().detail.find("expected struct CurrentUser"), std::string::npos);
  auto news = parse_news_list("[3]");
  ASSERT_FALSE(news.ok());
  EXPECT_NE(news.error().detail.find("expected struct NewsPost"), std::string::npos);
}

TEST(RecordsRead, FieldRules) {
  // Texts and integers of the wrong kind become their defaults.
  EXPECT_EQ(one_livery(R"({"title":5})").title, "");
  // Unlike id, created never fails the list for a wrong kind: a fraction, a text or a number
  // beyond i64 becomes 0.
  for (const char* created : {"1.0", "\"12\"", "9223372036854775808", "null", "[]"}) {
    EXPECT_EQ(one_livery(std::string(R"({"created":)") + created + "}").created, 0) << created;
  }
  EXPECT_EQ(one_livery(R"({"created":-5})").created, -5);

  struct GameCase {
    const char* value;
    Game game;
  };
  // Two different fallbacks: an unknown text becomes Other, and case and hyphen count, while a
  // value of the wrong kind becomes Acc, the default. An object stands for a game only if it has
  // exactly one member, named like the game and holding null.
  const GameCase games[] = {
      {R"("acc")", Game::Acc},
      {R"("ac_evo")", Game::AcEvo},
      {R"("ACC")", Game::Other},
      {R"("ac-evo")", Game::Other},
      {R"("")", Game::Other},
      {R"("rally")", Game::Other},
      {"null", Game::Acc},
      {"3", Game::Acc},
      {R"({"ac_evo":null})", Game::AcEvo},
      {R"({"ac_evo":1})", Game::Acc},
      {R"({})", Game::Acc},
      {R"({"acc":null,"ac_evo":null})", Game::Acc},
  };
  for (const auto& g : games) {
    EXPECT_EQ(one_livery(std::string(R"({"game":)") + g.value + "}").game, g.game) << g.value;
  }

  EXPECT_EQ(one_livery(R"({"author":null})").author, Author{});
  Author three = one_livery(R"({"author":["n","u","a"]})").author;
  EXPECT_EQ(three, (Author{"n", "u", "a"}));
  // An author has three members, so a fourth value makes the array invalid and the first three are
  // discarded with it.
  EXPECT_EQ(one_livery(R"({"author":["n","u","a","x"]})").author, Author{});

  // A community with a bad id is dropped whole.
  auto cols = parse_collection_list(R"([{"id":1,"community":{"id":"7","title":"T"}},
                                        {"id":2,"community":{"title":"T","preview":["m"]}}])");
  ASSERT_TRUE(cols.ok()) << cols.error().detail;
  EXPECT_EQ((*cols)[0].community, Community{});
  EXPECT_EQ((*cols)[1].community.title, "T");
  // A missing id is fine where a wrong one is not, and the nested preview may use the array form,
  // whose first position is medium.
  EXPECT_EQ((*cols)[1].community.preview.medium, "m");

  // File lists.
  EXPECT_TRUE(one_livery(R"({"files":null})").files.empty());
  EXPECT_TRUE(one_livery(R"({"files":{"a":1}})").files.empty());
  // One bad element empties the whole list; the valid file before it is not kept.
  EXPECT_TRUE(one_livery(R"({"files":[{"id":"a"},5]})").files.empty());
  // A file has eight members, so nine values are one too many.
  EXPECT_TRUE(one_livery(R"({"files":[[1,2,3,4,5,6,7,8,9]]})").files.empty());
  // Inside a file the rule is milder: a number as id becomes an empty text, and the file keeps its
  // name and its place in the list.
  auto numeric_id = one_livery(R"({"files":[{"id":12,"name":"n"}]})").files;
  ASSERT_EQ(numeric_id.size(), 1u);
  EXPECT_EQ(numeric_id[0].id, "");
  EXPECT_EQ(numeric_id[0].name, "n");
  auto arr = one_livery(R"({"files":[["i","n",{"md5":"abc"}]]})").files;
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(arr[0].id, "i");
  EXPECT_EQ(arr[0].name, "n");
  EXPECT_EQ(arr[0].checksums.md5, "abc");
  // Checksums of the wrong kind likewise fall back to empty without losing the file.
  auto bad_sums = one_livery(R"({"files":[{"id":"i","checksums":"abc"}]})").files;
  ASSERT_EQ(bad_sums.size(), 1u);
  EXPECT_EQ(bad_sums[0].checksums.md5, "");
  // Malformed JSON inside a skipped or lenient member still fails.
  EXPECT_FALSE(parse_livery_list(R"([{"x":[1,}])").ok());
}

TEST(RecordsRead, GameIdKeepsItsForm) {
  // The text "0042" must stay a text, because turning it into a number would lose the leading
  // zeros. The number 42 stays a number, and both are written back in the form they came in. A
  // fraction or null gives the default GameId.
  auto cars = parse_car_list(R"([{"id":1,"game_id":"0042"},{"id":2,"game_id":42},
                                 {"id":3,"game_id":4.2},{"id":4,"game_id":null}])");
  ASSERT_TRUE(cars.ok()) << cars.error().detail;
  ASSERT_EQ(cars->size(), 4u);
  EXPECT_TRUE((*cars)[0].game_id.is_text());
  EXPECT_EQ((*cars)[0].game_id.text(), "0042");
  EXPECT_EQ(car_to_json((*cars)[0])["game_id"].dump(), "\"0042\"");
  EXPECT_FALSE((*cars)[1].game_id.is_text());
  EXPECT_EQ(car_to_json((*cars)[1])["game_id"].dump(), "42");
  EXPECT_EQ((*cars)[2].game_id, GameId{});
  EXPECT_EQ((*cars)[3].game_id, GameId{});
}

TEST(RecordsWrite, MembersInDeclaredOrderCompact) {
  // A default record still writes each member, so a reader can rely on their presence; the game
  // appears as "acc".
  EXPECT_EQ(
      collection_to_json(Collection{}).dump(),
      R"({"id":0,"uuid":"","title":"","url":"","created":0,"changed":0,)"
      R"("author":{"name":"","url":"","avatar":""},"preview":{"medium":"","large":"","wide":""},)"
      R"("description":"","community":{"id":0,"uuid":"","title":"","description":"","avatar":"",)"
      R"("preview":{"medium":"","large":"","wide":""},"url":""},"game":"acc"})");

  // Sets values that could go wrong in writing: a negative id, a quote and a newline that need
  // escaping, and last_change, whose JSON name is lastChange.
  Livery l;
  l.id = -2;
  l.title = "T\"q\n";
  l.game = Game::AcEvo;
  File f;
  f.id = "1";
  f.checksums.md5 = "ab";
  f.last_change = "now";
  l.files.push_back(f);
  EXPECT_EQ(
      livery_to_json(l).dump(),
      R"({"id":-2,"uuid":"","folder_name":"","files":[{"id":"1","name":"","checksums":{"md5":"ab"},)"
      R"("url":"","filename":"","lastChange":"now","role":"","path":""}],"readme":"",)"
      R"("description":"","title":"T\"q\n","url":"","created":0,"changed":0,)"
      R"("author":{"name":"","url":"","avatar":""},"artist":{"uri":"","title":"","type":""},)"
      R"("car":"","preview":{"medium":"","large":"","wide":""},"car_files":[],"game":"ac_evo"})");

  OrderedJson o = OrderedJson::object();
  // A missing car is written as an explicit null and not left out.
  write_car_entry(o, std::nullopt);
  EXPECT_EQ(o.dump(), R"({"car":null})");
  Car c;
  c.id = 3;
  c.game_id.value = std::string("x");
  c.game = Game::Other;
  // Written into the same object on purpose: the second call replaces the null under "car" and
  // does not add another member.
  write_car_entry(o, c);
  EXPECT_EQ(o.dump(),
            R"({"car":{"id":3,"uuid":"","title":"","preview":{"medium":"","large":"","wide":""},)"
            R"("game_id":"x","game":"other"}})");

  NewsPost n;
  n.id = 9;
  n.published_at = "2024";
  EXPECT_EQ(
      write_news({n}).dump(),
      R"([{"id":9,"title":"","teaser":"","url":"","image":{"medium":"","large":"","wide":""},)"
      R"("published_at":"2024"}])");
  EXPECT_EQ(
      current_user_to_json(CurrentUser{4, "n", "d", "auto-follow-community"}).dump(),
      R"({"id":4,"name":"n","displayName":"d","autoFollowCollections":"auto-follow-community"})");
  EXPECT_EQ(write_collections({}).dump(), "[]");
}

TEST(RecordsRead, RoundTripThroughTheWriters) {
  Livery l;
  l.id = 77;
  l.folder_name = "f";
  l.author = {"a", "b", "c"};
  l.artist = {"u", "t", "myself"};
  l.car_files.push_back(File{"c", "n", {"MD5"}, "http://x/y", "fn", "lc", "saved_car", "p"});
  // Other is written as "other", which the reader does not know as a game and therefore maps to
  // Other again. The name of an unknown game is not kept, but the enum value survives the round
  // trip.
  l.game = Game::Other;
  auto back = parse_livery_list("[" + livery_to_json(l).dump() + "]");
  ASSERT_TRUE(back.ok()) << back.error().detail;
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front(), l);
}

}  // namespace
}  // namespace vk
