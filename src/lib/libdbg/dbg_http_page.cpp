/* The web console's built-in page (markup, style and script in one text:
 * nothing is fetched from elsewhere) and its icon, a 32x32 ICO drawn here.
 * The page shows every answer as text, never as markup. "$title", "$sh_psa"
 * and "$token_value" are filled in by the console, HTML-escaped. */
#include <stdint.h>
#include <string.h>

#include <cmath>
#include <string>

#include "libdbg/dbg_http.h"

namespace {

// The script takes the token from the hidden input once at load, and get() adds it to every
// request, aborts a request after its time limit and turns a non-2xx status into an error. The log
// view is one self-renewing chain: pollLog asks for records, then schedules itself 1200 ms after
// the answer or failure. The polling flag keeps a tab click from starting a second chain, and the
// chain ends once the tab is left or paused. At most 1000 log rows are kept. The text must not
// contain the raw string's closing delimiter, which would cut the page short.
const char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>$title</title>
<link rel="icon" href="/favicon.ico">
<style>
:root { --bg:#10161d; --panel:#18212b; --line:#2a3746; --fg:#d7e0ea; --dim:#8597aa; --acc:#4fa3e0; }
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; background: var(--bg); color: var(--fg);
  font: 14px/1.4 system-ui, sans-serif; }
header { display: flex; align-items: center; gap: 24px; padding: 8px 16px; background: var(--panel);
  border-bottom: 1px solid var(--line); }
header h1 { font-size: 16px; margin: 0; font-weight: 600; }
nav button { background: none; border: 0; border-bottom: 2px solid transparent; color: var(--dim);
  font: inherit; padding: 6px 12px; cursor: pointer; }
nav button.active { color: var(--fg); border-bottom-color: var(--acc); }
main { position: absolute; top: 44px; bottom: 0; left: 0; right: 0; }
.page { display: none; height: 100%; }
.page.shown { display: block; }
.mono { font: 13px/1.35 ui-monospace, "DejaVu Sans Mono", monospace; }
#console { height: 100%; overflow-y: auto; padding: 10px 16px; cursor: text; }
#out pre { margin: 0; white-space: pre-wrap; word-break: break-all; font: inherit; }
#out .echo { color: var(--acc); }
#out .fail { color: #e06c6c; }
.line { display: flex; }
.prompt { color: var(--acc); white-space: pre; }
#cmd { flex: 1; background: none; border: 0; outline: 0; color: var(--fg); font: inherit; padding: 0 0 0 6px; }
#logview { height: 100%; overflow-y: auto; padding: 8px 16px; }
#logview div { white-space: pre-wrap; word-break: break-all; }
#logview .debug { color: #8597aa; }
#logview .info { color: #d7e0ea; }
#logview .warning { color: #e5c07b; }
#logview .error { color: #ef6b6b; font-weight: 600; }
#logstate { position: absolute; right: 20px; top: 6px; color: var(--dim); font-size: 12px; }
.menu { position: fixed; background: var(--panel); border: 1px solid var(--line); padding: 4px 0; z-index: 9; }
.menu div { padding: 4px 18px; cursor: pointer; }
.menu div:hover { background: var(--line); }
#psetting { overflow-y: auto; padding: 16px; }
table { border-collapse: collapse; min-width: 480px; }
th, td { text-align: left; padding: 6px 12px; border-bottom: 1px solid var(--line); }
th { color: var(--dim); font-weight: 500; }
td.value { min-width: 160px; cursor: pointer; }
td.value:hover { background: var(--panel); }
button.save { background: var(--acc); color: #fff; border: 0; border-radius: 3px; padding: 3px 10px; cursor: pointer; }
.ok { color: #7ec699; font-weight: 700; }
select, input.edit { background: var(--panel); color: var(--fg); border: 1px solid var(--line); font: inherit; }
</style>
</head>
<body>
<input type="hidden" id="token" value="$token_value">
<header>
<h1>$title</h1>
<nav>
<button type="button" data-dp="pconsole">Console</button>
<button type="button" data-dp="plog">Log View</button>
<button type="button" data-dp="psetting">Settings</button>
</nav>
</header>
<main>
<section id="pconsole" class="page mono">
<div id="console"><div id="out"></div>
<div class="line"><span class="prompt" id="prompt">$sh_psa</span><input id="cmd" autocomplete="off" spellcheck="false" autofocus></div>
</div>
</section>
<section id="plog" class="page mono" style="position:relative">
<span id="logstate"></span>
<div id="logview"></div>
<div id="logmenu" class="menu" hidden>
<div data-act="scroll">Scroll</div><div data-act="pause">Pause</div><div data-act="clear">Clear</div>
</div>
</section>
<section id="psetting" class="page">
<table id="settings"><thead><tr><th>Setting</th><th>Value</th><th></th></tr></thead><tbody></tbody></table>
</section>
</main>
<script>
(function () {
  'use strict';
  var token = document.getElementById('token').value;
  var promptText = document.getElementById('prompt').textContent;
  var pages = ['pconsole', 'plog', 'psetting'];
  var current = null;
  var out = document.getElementById('out');
  var con = document.getElementById('console');
  var cmd = document.getElementById('cmd');
  var logview = document.getElementById('logview');
  var logmenu = document.getElementById('logmenu');
  var logstate = document.getElementById('logstate');
  var follow = true, paused = false, polling = false;
  var tbody = document.querySelector('#settings tbody');

  /* GET path with the page token; resolves with the parsed JSON answer. */
  function get(path, params, timeoutMs) {
    var q = new URLSearchParams(params || {});
    q.set('token', token);
    var ctl = new AbortController();
    var timer = setTimeout(function () { ctl.abort(); }, timeoutMs || 10000);
    return fetch(path + '?' + q.toString(), { signal: ctl.signal, cache: 'no-store', credentials: 'same-origin' })
      .then(function (r) {
        if (!r.ok) throw new Error(r.status + ' ' + r.statusText);
        return r.json();
      })
      .finally(function () { clearTimeout(timer); });
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  /* ---- tabs ---- */
  function show(dp) {
    if (pages.indexOf(dp) < 0) dp = 'pconsole';
    current = dp;
    pages.forEach(function (p) { document.getElementById(p).classList.toggle('shown', p === dp); });
    document.querySelectorAll('nav button').forEach(function (b) {
      b.classList.toggle('active', b.getAttribute('data-dp') === dp);
    });
    var u = new URL(location.href);
    u.searchParams.set('dp', dp);
    history.replaceState(null, '', u.pathname + u.search);
    if (dp === 'plog') startLog();
    if (dp === 'pconsole') cmd.focus();
  }
  function bindTabs() {
    document.querySelectorAll('nav button').forEach(function (b) {
      b.addEventListener('click', function () { show(b.getAttribute('data-dp')); });
    });
  }

  /* ---- console ---- */
  function runCommand(line) {
    if (line.trim() === 'clear') { out.textContent = ''; return; }
    out.appendChild(el('pre', 'echo', promptText + ' ' + line));
    cmd.disabled = true;
    get('/cmd', { command: line }, 10000).then(function (list) {
      list.forEach(function (e) { if (e.resp !== '') out.appendChild(el('pre', 'resp', e.resp)); });
    }, function (err) {
      out.appendChild(el('pre', 'fail', 'error: ' + err.message));
    }).finally(function () {
      cmd.disabled = false;
      cmd.focus();
      con.scrollTop = con.scrollHeight;
    });
  }
  function bindConsole() {
    con.addEventListener('click', function () { if (!getSelection().toString()) cmd.focus(); });
    cmd.addEventListener('keydown', function (ev) {
      if (ev.key === 'Tab') { ev.preventDefault(); return; }
      if (ev.key !== 'Enter') return;
      ev.preventDefault();
      var line = cmd.value;
      cmd.value = '';
      runCommand(line);
    });
  }

  /* ---- log view ---- */
  function startLog() {
    if (polling || paused) return;
    polling = true;
    pollLog();
  }
  function pollLog() {
    if (current !== 'plog' || paused) { polling = false; return; }
    get('/log', {}, 10000).then(function (list) {
      list.forEach(function (e) {
        logview.appendChild(el('div', 'log ' + e.level, e.log));
        while (logview.childNodes.length > 1000) logview.removeChild(logview.firstChild);
      });
      if (follow) logview.scrollTop = logview.scrollHeight;
    }, function () { /* the next poll tries again */ }).finally(function () {
      setTimeout(pollLog, 1200);
    });
  }
  function setLogState(text) { logstate.textContent = text; }
  function bindLogView() {
    logview.addEventListener('contextmenu', function (ev) {
      ev.preventDefault();
      logmenu.style.left = ev.clientX + 'px';
      logmenu.style.top = ev.clientY + 'px';
      logmenu.hidden = false;
    });
    document.addEventListener('click', function () { logmenu.hidden = true; });
    logmenu.addEventListener('click', function (ev) {
      var act = ev.target.getAttribute('data-act');
      if (act === 'scroll') { follow = true; paused = false; setLogState(''); startLog(); }
      if (act === 'pause') { paused = true; setLogState('paused'); }
      if (act === 'clear') { logview.textContent = ''; }
      logmenu.hidden = true;
    });
    logview.addEventListener('wheel', function () {
      follow = logview.scrollTop + logview.clientHeight >= logview.scrollHeight - 4;
    });
  }

  /* ---- settings ---- */
  /* The editor of a value: a list for an enumeration, else a text field. */
  function valueEditor(item, value) {
    var editor;
    if (item.type === 'enum') {
      editor = el('select');
      String(item.range || '').split('/').forEach(function (v) {
        var o = el('option', '', v);
        o.value = v;
        editor.appendChild(o);
      });
    } else {
      editor = el('input', 'edit');
      editor.type = 'text';
    }
    editor.value = value;
    return editor;
  }
  /* A row's value cell: a double click edits it, and a changed value gets a
   * Save button that sends it and shows a check mark once it is taken. */
  function editableValue(item, val, act) {
    var saved = item.value;
    function save(v) {
      get('/update', { name: item.name, value: v }, 10000).then(function (r) {
        if (!r.success) { alert(r.msg); return; }
        saved = v;
        val.textContent = v;
        act.textContent = '';
        var mark = el('span', 'ok', '\u2713');
        act.appendChild(mark);
        setTimeout(function () { if (mark.parentNode) mark.parentNode.removeChild(mark); }, 3000);
      }, function (err) { alert(err.message); });
    }
    val.addEventListener('dblclick', function () {
      if (val.querySelector('select, input')) return;
      var editor = valueEditor(item, saved);
      val.textContent = '';
      val.appendChild(editor);
      editor.focus();
      function changed() {
        act.textContent = '';
        if (editor.value === saved) return;
        var b = el('button', 'save', 'Save');
        b.type = 'button';
        b.addEventListener('click', function () { save(editor.value); });
        act.appendChild(b);
      }
      editor.addEventListener('change', changed);
      editor.addEventListener('input', changed);
    });
  }
  function addRow(item) {
    var tr = el('tr');
    tr.setAttribute('data-name', item.name);
    var desc = el('td', 'desc', item.desc);
    var val = el('td', 'value', item.value);
    var act = el('td', 'act');
    tr.appendChild(desc); tr.appendChild(val); tr.appendChild(act);
    editableValue(item, val, act);
    tbody.appendChild(tr);
  }
  function loadSettings() {
    get('/config', {}, 10000).then(function (list) { list.forEach(addRow); },
      function (err) { tbody.appendChild(el('tr')).appendChild(el('td', 'fail', 'error: ' + err.message)); });
  }

  bindTabs();
  bindConsole();
  bindLogView();
  loadSettings();
  show(new URLSearchParams(location.search).get('dp') || 'pconsole');
})();
</script>
</body>
</html>
)PAGE";

// Appends v low byte first, whatever the byte order of the host, because the ICO format is
// little-endian. For example 0x0120 becomes the bytes 20 01.
void put16(std::string &s, uint16_t v)
{
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

// Builds on put16 by sending the low half first, so all four bytes come out in little-endian
// order. The image size 4264 (0x10A8) becomes A8 10 00 00.
void put32(std::string &s, uint32_t v)
{
  put16(s, static_cast<uint16_t>(v & 0xFFFF));
  put16(s, static_cast<uint16_t>(v >> 16));
}

/* One 32x32 image, 32 bits per pixel: a rounded blue square with a white
 * ring and tail (a "Q" for the service). */
std::string make_icon()
{
  // The four sizes depend on each other: 32 * 32 * 4 gives 4096 pixel bytes, the one-bit mask
  // takes 32 * 4 = 128, and with the 40-byte header the image is 4264 bytes. Mask rows must be
  // padded to four bytes; a width of 32 fills exactly four, so no padding code is needed. Another
  // width that is not a multiple of 32 would need it.
  constexpr int kSize = 32;
  constexpr uint32_t kPixels = kSize * kSize * 4;
  constexpr uint32_t kMask = kSize * (kSize / 8);
  constexpr uint32_t kImage = 40 + kPixels + kMask;
  // The string serves as a byte buffer: it holds embedded zero bytes and its size counts them.
  // Fields are only appended, so the order of the calls below is the file layout.
  std::string s;
  put16(s, 0); /* reserved */
  put16(s, 1); /* icon */
  put16(s, 1); /* one image */
  // Width and height take a single byte each in the directory entry, so 255 is the largest size
  // that can be written directly; the format uses 0 for 256.
  s.push_back(static_cast<char>(kSize));
  s.push_back(static_cast<char>(kSize));
  // With 32 bits per pixel the colours stand in the pixels themselves, so the palette count is
  // zero and no palette follows the header.
  s.push_back(0); /* no palette */
  s.push_back(0);
  put16(s, 1);  /* planes */
  put16(s, 32); /* bits per pixel */
  // The length of everything after the directory: header, pixels and mask. It has to equal the
  // bytes appended below, or a reader would cut the image or run past its end.
  put32(s, kImage);
  // Offset of the image data from the start of the file: 6 bytes of file header plus one 16-byte
  // directory entry, 22 in all. A second image would add another entry and move this offset.
  put32(s, 6 + 16);
  /* BITMAPINFOHEADER: the height counts the image and its mask. */
  put32(s, 40);
  put32(s, kSize);
  // Gives 64 for the 32 visible rows. The directory entry above still states 32, and a reader
  // halves this value to find the picture's real height.
  put32(s, kSize * 2);
  // Planes and bit depth repeat the values of the directory entry and should be changed together
  // with them.
  put16(s, 1);
  put16(s, 32);
  // Zero means uncompressed pixels, which is what the loop below writes.
  put32(s, 0);
  // 4096 + 128 = 4224 bytes, without the 40-byte header that the directory's size includes.
  put32(s, kPixels + kMask);
  // The last four fields are the horizontal and vertical resolution and the two palette counts;
  // zero leaves them unspecified.
  put32(s, 0);
  put32(s, 0);
  put32(s, 0);
  put32(s, 0);
  for (int row = kSize - 1; row >= 0; row--) { /* bottom-up */
    for (int x = 0; x < kSize; x++) {
      // Measures from the centre of the pixel to the centre of the icon. Columns 0 to 31 give
      // -15.5 to 15.5, so the shape is symmetrical. cy grows downwards, as row 0 is the top row
      // although it is written last.
      const double cx = x + 0.5 - 16, cy = row + 0.5 - 16;
      /* Rounded square of radius 6. */
      const double qx = std::fabs(cx) - 10, qy = std::fabs(cy) - 10;
      // Distance beyond an inner square reaching 10 from the centre; with the radius of 6 the
      // shape fills the full 16. Negative parts count as 0, otherwise points deep inside would
      // look far away. The corner pixel has 5.5 and 5.5, distance about 7.8, and is cut off; the
      // middle of an edge has 5.5 and 0 and stays.
      const double out = std::hypot(qx > 0 ? qx : 0, qy > 0 ? qy : 0);
      uint8_t b = 0xC8, g = 0x7A, r = 0x2A, a = 0xFF;
      // Only the alpha changes: a pixel outside the rounded corner keeps its blue bytes but is
      // fully transparent.
      if (out > 6) a = 0;
      const double d = std::hypot(cx, cy);
      const bool ring = d >= 6.5 && d <= 10;
      // A diagonal band towards the lower right, starting inside the ring's hole and crossing the
      // ring. cx - cy is a whole number here, so the limit of 1.6 admits -1, 0 and 1: up to three
      // pixels per row.
      const bool tail = cx >= 2 && cy >= 2 && std::fabs(cx - cy) <= 1.6 && cx <= 12;
      if (a != 0 && (ring || tail)) b = g = r = 0xFF;
      // The format stores a pixel as blue, green, red, alpha; swapping the first and third push
      // would turn the square orange-brown.
      s.push_back(static_cast<char>(b));
      s.push_back(static_cast<char>(g));
      s.push_back(static_cast<char>(r));
      s.push_back(static_cast<char>(a));
    }
  }
  // Zero mask bits mark every pixel as drawn. The bytes must still be present, since the doubled
  // height and both sizes count them; they bring the file to 22 + 4264 = 4286 bytes.
  s.append(kMask, '\0'); /* the alpha channel decides */
  return s;
}

}  // namespace

extern "C" {

// Returns the template itself in static storage, with its placeholders still unfilled. The caller
// must substitute them in a copy and must not free or modify this text.
const char *dbg_http_page(void) { return kPage; }

// Hands out the icon bytes without giving up ownership; the pointer stays valid until the
// program's static objects are destroyed. The data contains zero bytes, so its length must come
// from len and not from strlen.
const void *dbg_http_icon(size_t *len)
{
  // Drawn on the first call and reused afterwards. The language guarantees that simultaneous first
  // calls build it once, so connection threads need no lock here.
  static const std::string icon = make_icon();
  // A null len is accepted; the caller then gets the pointer without the size.
  if (len != nullptr) *len = icon.size();
  return icon.data();
}

}  // extern "C"
