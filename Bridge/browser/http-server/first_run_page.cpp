/*
 * Holds the whole first-run setup page, markup, style and script, as one constant string handed
 * out by view. Once the document is loaded, the script asks /api/app/version for the text under
 * the logo. It also takes over the form's submit and posts both fields to /first-run itself; on
 * success it moves on to "/", otherwise it shows an alert. The field names have to match the keys
 * ParseFirstRunForm looks up, company_name and user_full_name.
 */
#include "Bridge/browser/http-server/first_run_page.h"

namespace vantorix::service {

// The view points at storage that lasts as long as the program, so a caller may keep it without
// copying. Nothing is filled in per request: the version is fetched by the page itself, and a
// failed fetch just leaves that line blank.
std::string_view FirstRunPageHtml() {
  // The raw string ends at the first )html" in the text, so the page must not hold that sequence.
  // The script sends URLSearchParams text such as company_name=A+B&user_full_name=C+D, which
  // starts with 'c' and not '{', so ParseFirstRunForm takes its form-field branch. The logo's
  // onerror goes from /Vantorix.png to /logo.png and then hides the image; its test of src keeps a
  // missing second file from being asked for again and again.
  static constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vantorix - Setup</title>
<style>
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0f1115; color: #e6e8ee; font-family: "Segoe UI", system-ui, sans-serif; }
  .card { display: grid; grid-template-columns: 160px 1fr; gap: 32px; width: min(760px, 92vw);
          padding: 36px; background: #181b22; border: 1px solid #262a33; border-radius: 14px;
          box-shadow: 0 18px 50px rgba(0, 0, 0, 0.45); }
  .brand { display: flex; flex-direction: column; align-items: center; text-align: center; gap: 10px; }
  .brand img { width: 96px; height: 96px; object-fit: contain; }
  .brand h1 { margin: 0; font-size: 22px; letter-spacing: 0.5px; }
  .version { min-height: 1.2em; font-size: 12px; color: #8a90a0; white-space: pre; }
  .content p { margin: 0 0 12px; line-height: 1.5; }
  .note { color: #a7adbb; font-size: 14px; }
  label { display: block; margin: 18px 0 6px; font-size: 14px; color: #c8ccd6; }
  input { width: 100%; padding: 10px 12px; font-size: 15px; color: #e6e8ee; background: #0f1115;
          border: 1px solid #30353f; border-radius: 8px; }
  input:focus { outline: none; border-color: #4c8dff; }
  button { margin-top: 24px; padding: 11px 20px; font-size: 15px; color: #fff; background: #2f6fed;
           border: 0; border-radius: 8px; cursor: pointer; }
  button:hover { background: #2a62d2; }
  .overlay { position: fixed; inset: 0; display: none; align-items: center; justify-content: center;
             background: rgba(0, 0, 0, 0.55); }
  .spinner { width: 42px; height: 42px; border: 4px solid #30353f; border-top-color: #4c8dff;
             border-radius: 50%; animation: spin 0.9s linear infinite; }
  @keyframes spin { to { transform: rotate(360deg); } }
  @media (max-width: 720px) { .card { grid-template-columns: 1fr; } }
</style>
</head>
<body>
<div class="card">
  <div class="brand">
    <img id="logo" src="/Vantorix.png" alt="Vantorix"
         onerror="if (this.getAttribute('src') === '/Vantorix.png') { this.setAttribute('src', '/logo.png'); } else { this.style.display = 'none'; }">
    <h1>Vantorix</h1>
    <div id="version" class="version"></div>
  </div>
  <div class="content">
    <p>Welcome. Please complete the basic setup.</p>
    <p class="note">Enter Company Name and User Full Name. Only letters, numbers, and spaces are allowed. This cannot be changed later.</p>
    <form id="setup" method="POST" action="/first-run">
      <label for="company_name">Company Name</label>
      <input id="company_name" name="company_name" type="text" maxlength="64" placeholder="e.g. Northwind Traders" required>
      <label for="user_full_name">User Full Name</label>
      <input id="user_full_name" name="user_full_name" type="text" maxlength="64" placeholder="e.g. Maria Papadopoulou" required>
      <button type="submit">Save and Continue</button>
    </form>
  </div>
</div>
<div id="overlay" class="overlay"><div class="spinner"></div></div>
<script>
(function () {
  document.addEventListener("DOMContentLoaded", function () {
    fetch("/api/app/version").then(function (response) {
      if (!response.ok) return null;
      return response.json();
    }).then(function (info) {
      if (!info) return;
      var text = "v" + (info.version || "");
      if (info.updatedAt) text += "  Updated " + info.updatedAt;
      document.getElementById("version").textContent = text;
    }).catch(function () {});
  });

  document.getElementById("setup").addEventListener("submit", function (event) {
    event.preventDefault();
    var body = new URLSearchParams();
    body.append("company_name", document.getElementById("company_name").value.trim());
    body.append("user_full_name", document.getElementById("user_full_name").value.trim());
    fetch("/first-run", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: body.toString()
    }).then(function (response) {
      if (response.ok) {
        window.location.replace("/");
        return;
      }
      return response.text().then(function (text) { alert("Save failed: " + text); });
    }).catch(function () { alert("Save failed."); });
  });
})();
</script>
</body>
</html>
)html";
  // Copies only a pointer and a length; the characters stay in place.
  return kPage;
}

}  // namespace vantorix::service
