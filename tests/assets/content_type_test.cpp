/*
 * Checks how a response's media type is chosen from its first bytes and its path. Each test sends
 * a table of contents and paths through detect, which hands both to config::detect_content_type,
 * and compares the returned text exactly. Together the tables fix the precedence: an .svg path
 * wins outright, then come byte signatures and a leading HTML or XML tag, then the text after the
 * path's last dot, with text/html for what is left over.
 */
#include "config/assets/content_type.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// The length comes from the view, so zero bytes inside the RIFF and wOF2 samples reach the
// detector instead of ending the content.
std::string_view detect(std::string_view content, std::string_view path) {
  return config::detect_content_type({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}, path);
}

struct Case {
  std::string content;
  std::string path;
  std::string_view type;
};

TEST(ContentType, SignaturesComeBeforeTheExtension) {
  using namespace std::string_literals;
  // The s suffix keeps embedded zero bytes: without it the string would stop at the first one and
  // "RIFF\0\0\0\0WEBP" would shrink to 4 bytes.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n"s, "/icon-192.png", "image/png"},
      {"\x89PNG\r\n\x1a\n"s, "/renamed.js", "image/png"},
      {"\xff\xd8\xff\xe0"s, "/demo/a.jpg", "image/jpeg"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "/a.webp", "image/webp"},
      {"RIFF\0\0\0\0WEBP"s, "/a.webp", "image/webp"},  // exactly 12 bytes: long enough
      {"RIFF\0\0\0\0WEB"s, "/a.webp", "text/html"},    // too short for the signature
      {"wOF2\0\1\0\0rest"s, "/asset-X.woff2", "application/font-woff"},
      {"wOF2\0\2\0\0rest"s, "/asset-X.woff2", "text/html"},  // not the flavour the signature names
      {"RIFF\0\0\0\0WAVEfmt "s, "/sounds/click.wav", "audio/x-wav"},
      {"RIFF\0\0\0\0AVI LIST"s, "/clip.avi", "text/html"},
      {"GIF89a"s, "/a.gif", "image/gif"},
      {"%PDF-1.7"s, "/a.pdf", "application/pdf"},
      {"#!/bin/sh\n"s, "/connect/install.sh", "text/x-shellscript"},
      {"#!"s, "/connect/install.sh", "text/html"},  // two bytes are not a script
      {"#!x"s, "/x", "text/x-shellscript"},
      {"AEA1\0\0"s, "/shortcuts/添加到 Tamblor.shortcut", "text/html"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect(c.content, c.path), c.type) << c.path;
}

// Paths such as /a.json would give another type by extension, so text/html there has to come from
// the tag. Leading blanks and letter case make no difference.
TEST(ContentType, HtmlIsRecognisedByItsFirstTag) {
  const Case cases[] = {
      {"<!DOCTYPE html><html>", "/today", "text/html"},
      {"\n\t <!doctype HTML>", "/route.js", "text/html"},
      {"<html>", "/a.json", "text/html"},
      {"<a href=x>", "/a.css", "text/html"},
      {"<P>", "/a.txt", "text/html"},
      {"<!-- note -->", "/a.js", "text/html"},
      {"<abbr>", "/a.js", "text/javascript"},  // "<A" must be followed by a space or ">"
      {"<html", "/a.js", "text/javascript"},   // nothing after the tag
      {"<?xml version=\"1.0\"?>", "/feed", "text/xml"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect(c.content, c.path), c.type) << c.content;
}

// A leading comment gives text/html under /a.js in the test above, so image/svg+xml here shows
// that this extension is looked at before the tags.
TEST(ContentType, SvgGoesByExtensionAlone) {
  EXPECT_EQ(detect("<!-- drawn by hand -->\n<svg/>", "/today-weather/rainy.svg"), "image/svg+xml");
  EXPECT_EQ(detect("\x89PNG", "/odd.svg"), "image/svg+xml");
}

TEST(ContentType, ExtensionTable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/entry-AQRSZX24.js", "text/javascript"},
      {"/m.mjs", "text/javascript"},
      {"/a.css", "text/css"},
      {"/a.less", "text/css"},
      {"/a.sass", "text/css"},
      {"/a.styl", "text/css"},
      {"/a.csv", "text/csv"},
      {"/a.ico", "image/vnd.microsoft.icon"},
      {"/holidays/2026.json", "application/json"},
      {"/a.jsonld", "application/ld+json"},
      {"/a.mp4", "video/mp4"},
      {"/a.bin", "application/octet-stream"},
      {"/a.rtf", "application/rtf"},
      {"/a.txt", "text/plain"},
      {"/connect/install.ps1", "text/html"},
      {"/ai-providers/README.md", "text/html"},
      {"/ai-providers/LICENSE", "text/html"},  // no "." at all: the whole path is the extension
      {"/a.JS", "text/html"},                  // compared exactly
      {"/v1.2/app", "text/html"},              // text after the last "." wherever it is
      {"/a.js.map", "text/html"},
  };
  // The content matches no signature or tag, which leaves the path to decide. For "/a.js.map" the
  // text after the last dot is "map", which has no type of its own, so the answer is text/html.
  for (const auto& [path, type] : cases) EXPECT_EQ(detect("plain text", path), type) << path;
}

}  // namespace
