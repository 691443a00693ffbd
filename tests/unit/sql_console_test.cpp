/*
 * Runs tables of inputs and expected outputs through the SQL text checks and the export writers
 * for fields and numbers. Each export case starts from an empty string, because the writers append
 * to what is there. The last test repeats the number forms from several threads at once, to show
 * that the result depends on the value alone.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "json/writer.hpp"
#include "service/console/console.hpp"
#include "service/console/sql_console.hpp"
#include "util/text.hpp"

using namespace tessaly;

// Only the first six letters count, in either case: SELECTED passes, while a leading comment or
// WITH does not. Whitespace after the first semicolon is not more text.
TEST(SqlConsole, ClassifiesTextByItsBeginning) {
  struct Case {
    const char* sql;
    bool select;
    bool multi;
  } cases[] = {
      {"select 1", true, false},
      {"SELECT 1;", true, false},
      {"SELECT 1;  \n\t", true, false},
      {"SELECT 1; SELECT 2", true, true},
      {"SELECT ';' || x FROM t", true, true},  // the test does not understand quoting
      {"SELECTED", true, false},
      {"selectx", true, false},
      {"WITH a AS (SELECT 1) SELECT * FROM a", false, false},
      {"-- comment\nSELECT 1", false, false},
      {"/* c */ SELECT 1", false, false},
      {"VACUUM", false, false},
      {"PRAGMA table_info(t)", false, false},
      {"sel", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSelectText(c.sql), c.select) << c.sql;
    EXPECT_EQ(hasMoreAfterFirstSemicolon(c.sql), c.multi) << c.sql;
  }
  EXPECT_EQ(trimSpace("\xC2\xA0\xE3\x80\x80 select 1 \t\n\xC2\x85"), "select 1");
  EXPECT_EQ(trimSpace("\xE2\x80\x83"), "");
  EXPECT_EQ(trimSpace("x\xC3"), "x\xC3");
  EXPECT_EQ(trimSpace("\xC0\xA0x\xE0\x80\xA0"), "\xC0\xA0x\xE0\x80\xA0");  // overlong forms of " " are no space
}

// A comma, quote, line break or leading whitespace puts a field in quotes, and so does the exact
// field \. while a trailing space does not.
TEST(Export, CsvFieldsAndReals) {
  struct Field {
    std::string in, out;
  } fields[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
  };
  for (const auto& f : fields) {
    std::string out;
    appendCsvField(out, f.in);
    EXPECT_EQ(out, f.out) << f.in;
  }
  // The exponent form is used from 1e6 up and below 0.0001, with at least two exponent digits:
  // 123456 stays plain, 1234567 becomes 1.234567e+06.
  struct Real {
    double in;
    const char* out;
  } reals[] = {
      {1e6, "1e+06"},     {100000, "100000"},  {123456, "123456"},   {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"}, {0.5, "0.5"},         {-2.25, "-2.25"},          {0, "0"},
      {1e21, "1e+21"},    {1e100, "1e+100"},   {3.14159, "3.14159"},
  };
  for (const auto& r : reals) {
    std::string out;
    appendCsvReal(out, r.in);
    EXPECT_EQ(out, r.out) << r.in;
  }
}

TEST(Export, RealFormsAreStableAcrossThreads) {
  // One table for both export forms; every thread must write exactly these,
  // whatever the stack held before.
  struct Real {
    double in;
    const char* csv;
    const char* json;
  } reals[] = {
      {11.0, "11", "11"},
      {100000, "100000", "100000"},
      {0.0001, "0.0001", "0.0001"},
      {0.5, "0.5", "0.5"},
      {10.5, "10.5", "10.5"},
      {1e6, "1e+06", "1000000"},
      {1.5e-7, "1.5e-07", "1.5e-7"},
      {-123.25, "-123.25", "-123.25"},
      {1e21, "1e+21", "1e+21"},
  };
  auto check = [&] {
    for (int round = 0; round < 200; ++round) {
      for (const auto& r : reals) {
        std::string csv, json, noise;
        // The long number leaves other digits behind first, so a writer that picked up leftover
        // bytes would show it in the next result.
        appendCsvReal(noise, 1.2345678901234567e+100);
        appendCsvReal(csv, r.in);
        tessaly::json::appendJsonDouble(json, r.in);
        if (csv != r.csv || json != r.json) {
          // ADD_FAILURE does not leave the function; the return limits each thread to one report.
          ADD_FAILURE() << r.in << " written as " << csv << " / " << json;
          return;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(check);
  // The lambda refers to reals in this stack frame, so the threads must end before the test
  // returns.
  for (auto& t : threads) t.join();
}
