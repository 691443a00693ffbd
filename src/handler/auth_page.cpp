/*
 * Builds and sends the self-contained HTML page for a failed sign-in. writeSignInProblem sets the
 * headers, and signInProblemPage joins fixed texts, style, script and icon into one string. Both
 * languages are in each page: the lang attribute on the html element decides through CSS which
 * block shows, set first from Accept-Language and then changed by the script if the browser has a
 * stored choice. The security policy names the script by its hash, computed from the same constant
 * the page embeds.
 */
#include "handler/auth_page.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "util/base64.hpp"

namespace tessaly {
namespace {

// The strings go into the HTML unescaped, so a text containing '<' or '&' has to be written as
// markup here.
struct Texts {
  const char* title;
  const char* message;
};

// Both languages travel together because the page carries both blocks, whichever one is shown.
struct ProblemTexts {
  Texts en, zh;
};

ProblemTexts textsFor(SignInProblem problem) {
  // Without a default label, compilers can warn when a new SignInProblem has no case here.
  switch (problem) {
    case SignInProblem::Denied:
      return {{"Sign-in was cancelled",
               "The identity provider did not sign you in. The sign-in may have been cancelled there, or your account "
               "may not be allowed to use Tessaly."},
              {"登录已取消", "身份提供方没有完成登录：可能是登录在那里被取消了，也可能你的账号无权使用 Tessaly。"}};
    case SignInProblem::MissingParameters:
      return {
          {"This sign-in link is incomplete",
           "The identity provider sent you back without the details Tessaly needs. Please start the sign-in again."},
          {"登录链接不完整", "身份提供方返回时缺少 Tessaly 需要的信息。请重新登录。"}};
    case SignInProblem::ExpiredState:
      return {{"This sign-in has expired",
               "The sign-in took too long, or this page was already used (for example after going back in the "
               "browser). Please start the sign-in again."},
              {"此次登录已失效", "登录用时过长，或者这个页面已经用过（例如在浏览器中后退之后）。请重新登录。"}};
    case SignInProblem::ProviderFailed:
      return {{"Sign-in could not be completed",
               "Tessaly could not confirm your sign-in with the identity provider. Please try again in a moment. If it "
               "keeps failing, ask the person who runs this server to look at its log."},
              {"无法完成登录",
               "Tessaly 无法向身份提供方确认你的登录。请稍后重试；如果一直失败，请联系服务器管理员查看服务器日志。"}};
    // Leaves the switch for the return below, which also serves a value outside the enumerators,
    // so the function has a text to return in either case.
    case SignInProblem::ServerFailed: break;
  }
  return {{"Sign-in could not be completed",
           "Something went wrong on this server while signing you in. Please try again. If it keeps failing, ask the "
           "person who runs this server to look at its log."},
          {"无法完成登录", "登录时服务器出了问题。请重试；如果一直失败，请联系服务器管理员查看服务器日志。"}};
}

// The client's palette (styles/vars.css), light then dark. The page has no
// access to the client's assets, whose names change with every build.
constexpr const char* kStyle = R"css(
:root{color-scheme:light;--bg:#f8fafc;--card:#fff;--text-1:#0f172a;--text-2:#475569;--border:#e2e8f0;--border-strong:#cbd5e1;
--brand:#4f46e5;--brand-hover:#4338ca;--on-brand:#fff;--danger:#dc2626;--danger-soft:rgba(239,68,68,.1);
--shadow:0 1px 2px rgba(15,23,42,.06),0 1px 3px rgba(15,23,42,.08)}
@media (prefers-color-scheme:dark){:root:not(.light){color-scheme:dark;--bg:#111827;--card:#131c2e;--text-1:#f1f5f9;
--text-2:#94a3b8;--border:#243049;--border-strong:#475569;--brand:#818cf8;--brand-hover:#a5b4fc;--on-brand:#0b1120;
--danger:#f87171;--danger-soft:rgba(248,113,113,.14);--shadow:0 1px 2px rgba(0,0,0,.4)}}
:root.dark{color-scheme:dark;--bg:#111827;--card:#131c2e;--text-1:#f1f5f9;--text-2:#94a3b8;--border:#243049;
--border-strong:#475569;--brand:#818cf8;--brand-hover:#a5b4fc;--on-brand:#0b1120;--danger:#f87171;
--danger-soft:rgba(248,113,113,.14);--shadow:0 1px 2px rgba(0,0,0,.4)}
html,body{margin:0;height:100%}
body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,'Helvetica Neue','PingFang SC','Hiragino Sans GB',
'Microsoft YaHei','Noto Sans CJK SC',sans-serif;font-size:14px;line-height:1.5;color:var(--text-1);background:var(--bg);
-webkit-font-smoothing:antialiased}
main{display:flex;flex-direction:column;align-items:center;gap:12px;max-width:380px;margin:12vh auto 0;
padding:36px 28px 28px;text-align:center;background:var(--card);border:1px solid var(--border);border-radius:14px;
box-shadow:var(--shadow)}
@media (max-width:440px){main{margin:8vh 12px 0}}
.icon{display:inline-flex;align-items:center;justify-content:center;width:56px;height:56px;border-radius:16px;
background:var(--danger-soft);color:var(--danger)}
h1{margin:4px 0 0;font-size:20px;font-weight:600}
p{margin:0 0 8px;color:var(--text-2)}
main>div{display:flex;flex-direction:column;align-items:center;gap:12px;width:100%}
.actions{display:flex;gap:10px;width:100%}
a{flex:1;display:inline-flex;align-items:center;justify-content:center;min-height:34px;padding:0 14px;
border:1px solid var(--border-strong);border-radius:6px;background:var(--card);color:var(--text-1);font-weight:500;
text-decoration:none}
a:hover{border-color:var(--brand);color:var(--brand)}
a.primary{background:var(--brand);border-color:var(--brand);color:var(--on-brand)}
a.primary:hover{background:var(--brand-hover);border-color:var(--brand-hover)}
a:focus-visible{outline:2px solid var(--brand);outline-offset:2px}
html[lang="zh-CN"] [lang="en-US"],html:not([lang="zh-CN"]) [lang="zh-CN"]{display:none}
)css";

// Applies the theme and language chosen in the app (the same storage keys),
// before the first paint.
constexpr const char* kScript = R"js(
try{var t=localStorage.getItem('tessaly-theme'),l=localStorage.getItem('tessaly-locale'),d=document.documentElement;
if(t==='dark')d.classList.add('dark');else if(t&&t!=='auto')d.classList.add('light');
if(l==='en-US'||l==='zh-CN')d.lang=l;}catch(e){}
)js";

// Strokes use currentColor, so the icon takes its colour from the .icon rule and follows the light
// or dark theme. It is inline markup and needs no permission in the policy.
constexpr const char* kIcon =
    R"(<svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" )"
    R"(stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/>)"
    R"(<path d="M12 8v4"/><path d="M12 16h.01"/></svg>)";

// Nothing on this page runs but its own script (allowed by its hash) and
// nothing loads but its icon: it is text, its inline style and links.
const std::string& pagePolicy() {
  // A static local is initialised once, on first use, even when several threads arrive together;
  // later calls return the same string.
  static const std::string policy = [] {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The hash must cover exactly the bytes between the script tags, including the line breaks at
    // both ends of the raw string. If signInProblemPage added as much as a space around kScript,
    // the browser would refuse to run it.
    EVP_Digest(kScript, std::strlen(kScript), digest, &length, EVP_sha256(), nullptr);
    // The buffer has room for the largest digest; length says how much was filled, 32 bytes for
    // SHA-256, and only that part is encoded.
    std::string hash = encodeBase64(std::string_view(reinterpret_cast<const char*>(digest), length));
    // The style element has no hash of its own, so it depends on 'unsafe-inline'; img-src 'self'
    // is there for /favicon.png.
    return "default-src 'none'; script-src 'sha256-" + hash +
           "'; style-src 'unsafe-inline'; img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";
  }();
  return policy;
}

// The lang attribute on the outer div is what the last rule in kStyle selects on, so it has to be
// exactly "en-US" or "zh-CN". The data-name values occur once per block and thus twice in the
// page.
void appendBlock(std::string& out, const char* lang, const Texts& texts, const char* retry, const char* home) {
  out += "<div lang=\"";
  out += lang;
  out += "\"><h1 data-name=\"auth-error-title\">";
  out += texts.title;
  out += "</h1><p data-name=\"auth-error-message\">";
  out += texts.message;
  out += "</p><div class=\"actions\"><a class=\"primary\" href=\"/auth/login\" data-name=\"auth-error-retry\">";
  out += retry;
  out += "</a><a href=\"/\" data-name=\"auth-error-home\">";
  out += home;
  out += "</a></div></div>";
}

}  // namespace

bool wantsHtml(const http::Request& request) {
  return request.headers.get("Accept").find("text/html") != std::string_view::npos;
}

std::string preferredLocale(std::string_view header) {
  // The entry with the highest weight; the first one among equals.
  std::string_view best;
  // Worked example: in "en;q=0.8, zh-CN" the first entry sets bestQ to 0.8, then zh-CN, having no
  // weight, counts as 1 and replaces it, giving "zh-CN".
  double bestQ = -1;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    // After the last entry the rest becomes empty, which ends the loop. The views point into the
    // caller's header text, so nothing is copied.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    // With no semicolon, semi is npos and substr returns the whole entry.
    std::string_view tag = item.substr(0, semi);
    while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    // HTTP gives an entry without a q parameter the full weight of 1.
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      if (size_t at = params.find("q="); at != std::string_view::npos) {
        // A weight that does not parse counts as 0: that language is not wanted.
        std::string_view weight = params.substr(at + 2);
        // from_chars leaves its target untouched when it cannot parse, so the 0 has to be stored
        // beforehand. It also ignores the process locale, so "0.8" reads the same everywhere.
        q = 0;
        std::from_chars(weight.data(), weight.data() + weight.size(), q);
      }
    }
    // The strict comparison keeps the earlier entry on a tie: "en;q=0.5, zh;q=0.5" stays with en.
    // Empty entries, as from a doubled comma, are skipped.
    if (!tag.empty() && q > bestQ) {
      best = tag;
      bestQ = q;
    }
  }
  // Only the first two letters count, in either case, so "zh", "zh-TW" and "ZH-Hant" all select
  // Chinese. The size test protects the indexing, and an empty header ends in "en-US".
  bool chinese = best.size() >= 2 && (best[0] == 'z' || best[0] == 'Z') && (best[1] == 'h' || best[1] == 'H');
  return chinese ? "zh-CN" : "en-US";
}

std::string signInProblemPage(SignInProblem problem, std::string_view locale) {
  ProblemTexts texts = textsFor(problem);
  // A locale other than "zh-CN" gets English. The title is fixed here in the server's choice, as
  // the script changes only the theme class and lang attribute.
  bool zh = locale == "zh-CN";
  std::string out = "<!doctype html>\n<html lang=\"";
  out += zh ? "zh-CN" : "en-US";
  out += "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  out += "<meta name=\"robots\" content=\"noindex\"><link rel=\"icon\" href=\"/favicon.png\"><title>";
  out += zh ? texts.zh.title : texts.en.title;
  // The script sits in the head, ahead of the style and body, so the theme class and language are
  // on the root element before there is content to draw.
  out += " - Tessaly</title><script>";
  out += kScript;
  out += "</script><style>";
  out += kStyle;
  out += "</style></head><body><main data-name=\"auth-error-page\"><span class=\"icon\">";
  out += kIcon;
  out += "</span>";
  // With both blocks present, the script can switch language without another request; when it does
  // not run, the lang written above decides.
  appendBlock(out, "en-US", texts.en, "Try again", "Home");
  appendBlock(out, "zh-CN", texts.zh, "重试", "返回首页");
  out += "</main></body></html>\n";
  return out;
}

// The headers have to be set before writeHeader sends the status.
void writeSignInProblem(const http::Request& request, http::ResponseWriter& w, int status, SignInProblem problem) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // The page describes one particular attempt, so a stored copy must not be shown for a later one.
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy", pagePolicy());
  // Derived from the same header by the same function as the page's locale below, so
  // Content-Language and the html lang attribute agree.
  w.header().set("Content-Language", preferredLocale(request.headers.get("Accept-Language")));
  w.writeHeader(status);
  w.write(signInProblemPage(problem, preferredLocale(request.headers.get("Accept-Language"))));
}

}  // namespace tessaly
