/*
 * Builds the Turkish HTML pages a customer meets on the way to a package: the code and phone form,
 * the download or waiting page, the selectable gallery and small message cards, plus a
 * Content-Security-Policy for each kind. The two render functions read their rows under the shared
 * database lock, let it go, and hand plain values to the HTML builders. Scripts and styles are
 * fixed texts, and a page's own values travel beside them as JSON or data attributes.
 * content_security_policy hashes those same texts, so what a builder writes between script or
 * style tags must match the hashed bytes exactly, or the browser refuses it.
 */
#include "delivery/pages.h"

#include <openssl/evp.h>

#include <string_view>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "customer_copy/customer_copy.h"
#include "db/time.h"
#include "delivery/records.h"
#include "scanner/file_index.h"
#include "scanner/records.h"
#include "settings/store.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/url.h"
#include "turkish/text.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::delivery {

using customer_copy::html_escape;

namespace {

// Bytes from which the download script takes its large() path instead of small(). The server uses
// the same constant to decide whether the page loads StreamSaver, which large() may need, so both
// sides must agree: a package of exactly 16777216 bytes counts as large on both.
constexpr std::int64_t kFastNative = 16777216;

// Takes an open connection, so the caller must already hold the database lock. An unset key and a
// failed read both come back as an empty string; the failure is only logged, because a page can
// still be built without the setting.
std::string setting_or_empty(db::Connection& conn, const char* key) {
  try {
    return settings::store::get_setting(conn, key).value_or("");
  } catch (const std::exception& e) {
    support::log_line("Müşteri sayfası ayarı okunamadı ({}): {}", key, e.what());
    return "";
  }
}

// Written by head() into every page and hashed by content_security_policy from this same constant;
// even the newline after the opening bracket is part of the hashed text. The scripts switch the
// classes hidden, active and moving, so renaming one here means renaming it there. The moving rule
// sets its width with !important and would override the percentage width, which is why setp()
// removes that class first.
const char* kStyle = R"CSS(
*{box-sizing:border-box}body{margin:0;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;background:#f3f1ee;color:#222}
.card{max-width:460px;margin:40px auto;background:#fff;border-radius:14px;padding:28px;box-shadow:0 4px 24px rgba(0,0,0,.08)}
.brand{letter-spacing:.2em;text-transform:uppercase;font-size:12px;color:#8a7f72}h1{font-size:22px;margin:.4em 0}
.steps{display:flex;gap:12px;margin:12px 0}.step{font-size:13px;color:#999}.step.active,.step.done{color:#222;font-weight:600}
.subtitle{color:#666;margin-top:0}.error{color:#b00020;background:#fdecee;padding:10px;border-radius:8px}
label{display:block;margin-top:14px;font-size:14px}input{width:100%;padding:10px;font-size:16px;border:1px solid #ccc;border-radius:8px}
.btn{display:block;width:100%;margin-top:18px;padding:14px;font-size:16px;border:0;border-radius:10px;background:#2d6a4f;color:#fff;cursor:pointer}
.btn:disabled{opacity:.6}.size-hint{font-size:14px;color:#555}.subtle{font-size:12px;color:#888}.hint{font-size:12px;color:#777}
.progress-wrap{display:none;margin-top:16px}.progress-wrap.active{display:block}.bar{height:8px;background:#eee;border-radius:4px;overflow:hidden}
.bar>div{height:100%;background:#2d6a4f;width:0%}.bar.moving>div{width:40%!important;animation:mv 1.2s infinite linear}
@keyframes mv{from{margin-left:-40%}to{margin-left:100%}}.wait{color:#7a5b00}footer{margin-top:22px;font-size:12px;color:#999;text-align:center}
.hidden{display:none}
)CSS";

// Goes into a style element of its own after the common one. A policy hash covers one whole
// element, so this text has its own hash and must not be joined to kStyle.
const char* kGalleryStyle =
    "header.g{background:#2d3a4a;color:#fff;padding:18px}.toolbar{position:sticky;top:0;background:#fff;"
      "padding:10px;display:flex;gap:12px;align-items:center;flex-wrap:wrap;box-shadow:0 1px 4px rgba(0,0,0,.1)}"
      "#grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(140px,1fr));gap:6px;padding:8px}"
      ".tile{position:relative;aspect-ratio:1;background:#ddd;cursor:pointer;overflow:hidden}.tile img{width:100%;"
      "height:100%;object-fit:cover}.tile .check{position:absolute;top:4px;right:6px;color:#fff;font-weight:700}"
      ".tile.off{opacity:.35}.tile .play{position:absolute;inset:0;display:flex;align-items:center;justify-content:"
      "center;font-size:32px}.toolbar .btn{width:auto;margin:0}";

// Both arguments are inserted as they are: the caller escapes any customer text in title, and
// extra is finished markup placed after the common style. The no-referrer tag keeps the page's
// address out of the Referer header of the requests it makes.
std::string head(const std::string& title, const std::string& extra = "") {
  return "<!DOCTYPE html>\n<html lang=\"tr\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta name=\"referrer\" content=\"no-referrer\"><title>" +
         title + "</title><style>" + kStyle + "</style>" + extra + "</head>";
}

// The download script. It is the same text on every page, so the page's script-src can
// name it by its hash; the page's values come from the JSON data block "pageData".
//
// A large package goes in 4 MiB Range requests. A package built again between two of them
// must never be joined to the start of the last build: every later chunk names the first
// answer's ETag in If-Range, and a whole-file 200 (the server's answer once that ETag no
// longer matches) or another ETag stops the download before those bytes are read. What
// was written is thrown away (the writer aborted) and the customer is asked, in Turkish,
// to load the page again, whose size is the old package's, and start again; the button
// stays off until then.
const char* kDownloadScript = R"JS(
(function(){
var D=JSON.parse(document.getElementById('pageData').textContent);
var url=D.url,totalHint=D.totalHint,saveName=D.saveName,FAST_NATIVE=D.fastNative,AFTER_VERIFY=D.afterVerify;
var btn=document.getElementById('dlBtn');if(!btn)return;
var prog=document.getElementById('progress'),lab=document.getElementById('progressLabel'),
fill=document.getElementById('barFill'),pct=document.getElementById('progressPct'),err=document.getElementById('dlErr'),
bg=document.getElementById('bgHint');var CHUNK_SIZE=4*1024*1024,xhrMax=900*1024*1024,BLOB_MAX=150*1024*1024;
var H={'ngrok-skip-browser-warning':'true'};
function sz(n){if(!(n>0))return '\u2014';var u=['B','KB','MB','GB'],i=0;while(n>=1024&&i<3){n/=1024;i++;}return i?n.toFixed(1)+' '+u[i]:Math.round(n)+' '+u[i];}
function show(){prog.className='progress-wrap active';}
function setp(got,total,capped){var bar=fill.parentNode;bar.classList.remove('moving');lab.textContent='Dosya indiriliyor\u2026';
if(total>0){var p=Math.min(100,Math.floor(got*100/total));fill.style.width=p+'%';pct.textContent=p+'%'+' \u00b7 '+sz(got)+' / '+sz(total);}
else{fill.style.width=(capped?'72%':'100%');pct.textContent=sz(got)+' indirildi';}}
function done(t){lab.textContent=t||'\u0130ndirme tamamland\u0131';fill.style.width='100%';}
function fail(m){err.textContent=m;err.classList.remove('hidden');btn.disabled=false;}
function friendly(st,body){var b=(body||'').slice(0,1200).toLowerCase();
if(st===503||b.indexOf('haz\u0131r de\u011fil')>=0)return 'Dosyalar hen\u00fcz haz\u0131r de\u011fil. L\u00fctfen birka\u00e7 dakika bekleyip tekrar deneyin.';
if(st===410||st===403)return '\u0130ndirme ba\u011flant\u0131s\u0131 ge\u00e7ersiz veya s\u00fcresi dolmu\u015f. Yeni bir indirme ba\u011flant\u0131s\u0131 i\u00e7in l\u00fctfen st\u00fcdyonuzla ileti\u015fime ge\u00e7in.';
if(st===404)return '\u0130ndirme ba\u011flant\u0131s\u0131 bulunamad\u0131. Sayfay\u0131 yenileyin veya st\u00fcdyonuzdan yeni link isteyin.';
if(st>=400)return '\u0130ndirme \u015fu an ba\u015flamad\u0131 ('+st+'). L\u00fctfen biraz sonra tekrar deneyin.';
return '\u0130ndirme ba\u015far\u0131s\u0131z. \u0130nternet ba\u011flant\u0131n\u0131z\u0131 kontrol edip tekrar deneyin.';}
function isHtml(r){return (r.headers.get('content-type')||'').indexOf('text/html')>=0;}
function nameFrom(r){var cd=r.headers.get('content-disposition')||'';var m=/filename\*=UTF-8''([^;]+)/i.exec(cd);
if(m){try{return decodeURIComponent(m[1]);}catch(e){}}m=/filename="([^"]+)"/i.exec(cd);if(m)return m[1];return saveName||'teslim.zip';}
function wait(ms){return new Promise(function(r){setTimeout(r,ms);});}
var CHANGED='Dosya indirme s\u0131ras\u0131nda de\u011fi\u015fti. L\u00fctfen sayfay\u0131 yenileyip indirmeyi yeniden ba\u015flat\u0131n.';
function changedErr(){var x=new Error(CHANGED);x.changed=true;return x;}
async function fetchChunk(s,e,tag){var last;for(var a=1;a<=5;a++){try{var h=Object.assign({},H,{'Range':'bytes='+s+'-'+e});
if(tag)h['If-Range']=tag;var r=await fetch(url,{headers:h});if(r.status===416)return {bytes:new Uint8Array(0),tag:tag};
if((!r.ok&&r.status!==206)||isHtml(r)){var t='';try{t=await r.text();}catch(x){}throw new Error(friendly(r.status,t));}
var et=r.headers.get('etag');if(s>0&&(r.status!==206||(tag&&et!==tag))){if(r.body)r.body.cancel().catch(function(){});throw changedErr();}
return {bytes:new Uint8Array(await r.arrayBuffer()),tag:et};}catch(x){if(x&&x.changed)throw x;last=x;if(a<5)await wait(800*a);}}
throw last||new Error('Ba\u011flant\u0131 kesildi. L\u00fctfen tekrar deneyin.');}
async function chunkLoop(write){var total=totalHint>0?totalHint:0,off=0,tag=null;for(;;){var end=total?Math.min(off+CHUNK_SIZE-1,total-1):off+CHUNK_SIZE-1;
var r=await fetchChunk(off,end,tag),c=r.bytes;if(off===0)tag=r.tag;if(!c.length)break;await write(c);off+=c.length;setp(off,total,false);
if(total&&off>=total)break;if(!total&&c.length<CHUNK_SIZE)break;}done();}
async function stopChanged(abort){try{await abort();}catch(x){}fail(CHANGED);btn.disabled=true;lab.textContent='\u0130ndirme durduruldu';}
function saveBlob(blob,name){var a=document.createElement('a');var u=URL.createObjectURL(blob);a.href=u;a.download=name;
document.body.appendChild(a);a.click();a.remove();setTimeout(function(){URL.revokeObjectURL(u);},8000);}
function nativeDl(){lab.textContent='\u0130ndirme ba\u015flat\u0131ld\u0131\u2026';fill.parentNode.classList.add('moving');
pct.textContent=totalHint>0?sz(0)+' / '+sz(totalHint)+' \u2014 taray\u0131c\u0131 indiriyor':'Taray\u0131c\u0131 indirme listesinde';
bg.classList.remove('hidden');window.location.href=url;}
function xhrBlob(){return new Promise(function(res,rej){var x=new XMLHttpRequest();x.open('GET',url);x.responseType='blob';
x.setRequestHeader('ngrok-skip-browser-warning','true');x.onprogress=function(e){setp(e.loaded,e.lengthComputable?e.total:totalHint,true);};
x.onload=function(){var ct=x.getResponseHeader('content-type')||'';if(x.status>=400||ct.indexOf('text/html')>=0){rej(new Error(friendly(x.status,'')));return;}
saveBlob(x.response,saveName||'teslim.zip');done('Dosyan\u0131z cihaz\u0131n\u0131za kaydedildi');res();};
x.onerror=function(){rej(new Error('Ba\u011flant\u0131 kesildi. L\u00fctfen tekrar deneyin.'));};x.send();});}
async function large(){if(window.showSaveFilePicker){var fh;try{fh=await window.showSaveFilePicker({suggestedName:saveName||'teslim.zip'});}
catch(e){btn.disabled=false;return;}try{var w=await fh.createWritable();await chunkLoop(function(c){return w.write(c);});await w.close();return;}
catch(e){if(e&&e.changed){await stopChanged(function(){return w.abort();});return;}}}
if(window.isSecureContext&&window.streamSaver){try{streamSaver.mitm=new URL('/indir/streamsaver/mitm.html',location.href).href;
var ws=streamSaver.createWriteStream(saveName||'teslim.zip');var wr=ws.getWriter();
await chunkLoop(function(c){return wr.write(c);});await wr.close();return;}
catch(e){if(e&&e.changed){await stopChanged(function(){return wr.abort();});return;}console.log('StreamSaver indirme',e);}}
if(totalHint>0&&totalHint<=xhrMax){try{await xhrBlob();}catch(e){fail(e.message||'\u0130ndirme ba\u015far\u0131s\u0131z. Tekrar deneyin.');}return;}
nativeDl();}
async function small(){lab.textContent='Ba\u011flan\u0131l\u0131yor\u2026';try{var r=await fetch(url,{headers:H});var ct=r.headers.get('content-type')||'';
if(!r.ok||isHtml(r)||(ct.indexOf('text/plain')>=0&&ct.indexOf('zip')<0&&ct.indexOf('octet')<0)){var t='';try{t=await r.text();}catch(x){}throw new Error(friendly(r.status,t));}
var total=parseInt(r.headers.get('content-length')||'0',10)||totalHint||0;var name=nameFrom(r);
if(window.showSaveFilePicker){var fh;try{fh=await window.showSaveFilePicker({suggestedName:name});}catch(e){btn.disabled=false;prog.className='progress-wrap';return;}
var w=await fh.createWritable();var rd=r.body.getReader(),got=0;for(;;){var s=await rd.read();if(s.done)break;got+=s.value.length;await w.write(s.value);setp(got,total,false);}
await w.close();done();return;}
if(total>0&&total<=BLOB_MAX){var rd2=r.body.getReader(),parts=[],got2=0;for(;;){var s2=await rd2.read();if(s2.done)break;parts.push(s2.value);got2+=s2.value.length;setp(got2,total,false);}
saveBlob(new Blob(parts),name);done('Dosyan\u0131z cihaz\u0131n\u0131za kaydedildi');return;}
nativeDl();}catch(e){fail(e.message||'\u0130ndirme ba\u015far\u0131s\u0131z. Ba\u011flant\u0131n\u0131z\u0131 kontrol edip tekrar deneyin.');}}
show();lab.textContent=AFTER_VERIFY?'Do\u011frulama tamam \u2014 indirmek i\u00e7in d\u00fc\u011fmeye bas\u0131n':'Haz\u0131r \u2014 indirmek i\u00e7in d\u00fc\u011fmeye bas\u0131n';pct.textContent='0%';
btn.addEventListener('click',function(){btn.disabled=true;show();err.classList.add('hidden');bg.classList.add('hidden');
if(totalHint>=FAST_NATIVE)large();else small();});
})();
)JS";

// The waiting script: polls the package's state every 3 s and reloads once it is ready.
// A failed package or a link that is no longer valid stops the polling with its own text
// (the page would otherwise wait for ever). Static, like the download script.
const char* kWaitScript = R"JS(
(function(){var D=JSON.parse(document.getElementById('pageData').textContent),T=D.waitToken;if(typeof T!=='string')return;
var p=document.getElementById('progress'),bar=p.querySelector('.bar'),lab=document.getElementById('progressLabel'),
pct=document.getElementById('progressPct'),err=document.getElementById('dlErr');
p.className='progress-wrap active';bar.classList.add('moving');
lab.textContent='Paket haz\u0131rlan\u0131yor\u2026';pct.textContent='L\u00fctfen bekleyin';
var timer=setInterval(poll,3000);
function stop(m){clearInterval(timer);bar.classList.remove('moving');bar.classList.add('hidden');lab.textContent='';pct.textContent='';
var w=document.querySelectorAll('.wait,.wait-note');for(var i=0;i<w.length;i++)w[i].classList.add('hidden');
err.textContent=m;err.classList.remove('hidden');}
function poll(){fetch('/indir/durum?t='+encodeURIComponent(T),{headers:{'ngrok-skip-browser-warning':'true'}})
.then(function(r){return r.json();}).then(function(j){if(!j)return;
if(j.ready===true){clearInterval(timer);location.reload();return;}
if(j.status==='failed'){stop(D.failedText);return;}
if(j.message==='invalid_token'||j.message==='expired'||j.status==='expired')stop(D.invalidText);})
.catch(function(){});}})();
)JS";

const char* kVerifyScript =
    "document.getElementById('verifyForm').addEventListener('submit',function(){var b=document.getElementById("
    "'verifyBtn');b.disabled=true;b.textContent='Do\\u011frulan\\u0131yor\\u2026';document.getElementById("
    "'verifyProgress').classList.remove('hidden');});";

// Cannot run alone: TOKEN and FILES are declared by the line gallery_script() puts in front. The
// map sel holds one flag per file id, all true at the start. Every change goes through upd(),
// which derives the count, the button, the select-all box and the hidden field from it, so they
// can't drift apart; ids a and b are posted as "a,b". File names are set through the alt property,
// not as HTML, and a video tile gets a play sign and requests no image.
const char* kGalleryScript = R"JS(
(function(){var grid=document.getElementById('grid'),st=document.getElementById('status'),all=document.getElementById('selectAll'),
field=document.getElementById('filesField'),btn=document.getElementById('dlBtn'),form=document.getElementById('dlForm');var sel={};
FILES.forEach(function(f){sel[f.id]=true;});
function upd(){var ids=FILES.filter(function(f){return sel[f.id];}).map(function(f){return f.id;});
st.textContent=ids.length+' / '+FILES.length+' dosya se\u00e7ili';field.value=ids.join(',');btn.disabled=ids.length===0;
all.checked=FILES.length>0&&ids.length===FILES.length;
Array.prototype.forEach.call(grid.children,function(t){if(t.dataset.id!==undefined)t.classList.toggle('off',!sel[t.dataset.id]);});}
if(!FILES.length){var e=document.createElement('p');e.textContent='Hen\u00fcz foto\u011fraf indekslenmemi\u015f.';grid.appendChild(e);}
FILES.forEach(function(f){var t=document.createElement('div');t.className='tile';t.setAttribute('data-id',f.id);
var c=document.createElement('span');c.className='check';c.textContent='\u2713';
if(f.kind==='video'){var v=document.createElement('span');v.className='play';v.textContent='\u25b6';t.appendChild(v);}
else{var i=document.createElement('img');i.loading='lazy';i.alt=f.name;i.src='/galeri/assets?t='+encodeURIComponent(TOKEN)+'&fid='+encodeURIComponent(f.id);t.appendChild(i);}
t.appendChild(c);t.addEventListener('click',function(){sel[f.id]=!sel[f.id];upd();});grid.appendChild(t);});
all.addEventListener('change',function(){FILES.forEach(function(f){sel[f.id]=all.checked;});upd();});
form.addEventListener('submit',function(ev){var ids=FILES.filter(function(f){return sel[f.id];}).map(function(f){return f.id;});
if(!ids.length){ev.preventDefault();return;}field.value=ids.join(',');btn.textContent='Haz\u0131rlan\u0131yor...';btn.disabled=true;});
upd();})();
)JS";

// The page scripts read their values from the data in front of them (the download page's
// JSON data block, the gallery's data element), so each script is one fixed text.
const std::string& download_script() {
  // Built on the first call and kept for the life of the process, so the page and the policy hash
  // read the same string object.
  static const std::string text = kDownloadScript;
  return text;
}
// Ends at once when the data block has no waitToken string. It also uses the progress block and
// dlErr without checking that they exist, so a page that includes it must have them.
const std::string& wait_script() {
  static const std::string text = kWaitScript;
  return text;
}
// The text that is both sent and hashed is the declaring line plus kGalleryScript. Anything placed
// before the script in the page instead of here would be missing from the hash.
const std::string& gallery_script() {
  // dataset turns data-token and data-files back into plain strings, undoing the HTML escaping;
  // JSON.parse then undoes the JSON layer. The element galleryData must already be in the document
  // when this runs.
  static const std::string text =
      std::string("var G=document.getElementById('galleryData').dataset;var TOKEN=G.token,FILES=JSON.parse(G.files);") +
      kGalleryScript;
  return text;
}

// "'sha256-…'" of a script's or style's text, as a policy names it.
std::string csp_hash(const std::string& text) {
  // The digest is 32 raw bytes, which have to be turned into base64 before a policy can carry
  // them.
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  // Base64 makes 4 characters of every 3 bytes begun: (32 + 2) / 3 = 11 groups, so 44 characters,
  // and one more byte for the terminating zero that EVP_EncodeBlock writes.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  // The returned length, 44, leaves out the terminating zero, so the string built from it holds
  // the digest characters alone.
  const int n = ::EVP_EncodeBlock(b64, md, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

}  // namespace

std::string script_json_string(const std::string& value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Must be unsigned. Where char is signed, the bytes of Turkish letters would be negative, pass
    // the test for less than 0x20 and be written as control characters.
    unsigned char c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(value[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9 in UTF-8, and older JavaScript
          // reads them as line ends inside a string literal. The length test keeps a sequence cut
          // off at the end of the value from being read past it; such bytes are copied as they
          // are.
          out += static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the second and third byte of the character; the loop's own step covers the
          // first.
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Steps of 1024 with one decimal, the same scale as sz() in the download script, so the size on
// the page and the one in the progress line agree for ordinary packages. Zero and negative sizes
// read "0 B".
std::string size_text(std::int64_t n) {
  if (n <= 0) return "0 B";
  if (n < 1024) return fmt::format("{} B", n);
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024.0;
  int u = 0;
  // 5368709120 starts as 5242880.0 KB, becomes 5120.0 MB and then 5.0 GB, leaving u at 2. The
  // limit on u keeps the index inside units; anything larger stays in TB with a growing number.
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

// Takes the lock itself for one short read. An empty result can mean no database, no stored value
// or a failed read, and the caller can't tell which.
std::string stored_workspace_preset(const db::SharedDb& db) {
  if (!db) return "";
  auto guard = db->lock();
  return setting_or_empty(guard.conn(), "workspace_preset");
}

// Has to work even without a database, since it reports failures. The "wedding" default holds only
// when db is null; with a database the stored value replaces it, even when that is empty. The
// guard ends with its block, before the page is put together.
std::string verify_error_page(const std::string& message, const db::SharedDb& db) {
  std::string preset = "wedding";
  std::string studio;
  if (db) {
    auto guard = db->lock();
    preset = setting_or_empty(guard.conn(), "workspace_preset");
    studio = setting_or_empty(guard.conn(), "photographer_name");
  }
  const auto copy = customer_copy::customer_copy(preset);
  // Trimmed first, so a studio name made of spaces alone counts as missing. The business noun for
  // the preset then takes its place, and the sentence still tells the customer whom to contact.
  std::string contact(turkish::trim_unicode_space(studio));
  if (contact.empty()) contact = std::string(copy.labels.business_noun);
  return head("Vellano — Hata") + "<body><div class=\"card\"><div class=\"brand\">Vellano</div><h1>İşlem yapılamadı</h1><p>" +
         html_escape(message) + "</p><p>" +
         fmt::format("Lütfen e-postanızdaki doğrulama bağlantısını tekrar açın veya {} ile iletişime geçin.",
                     html_escape(contact)) +
         "</p></div></body></html>";
}

// A card with step one done and step two active, for a customer who is verified but gets no
// download button here. It contains no script, so it neither polls nor reloads; text is plain and
// is escaped below.
std::string verify_link_follows_html(const std::string& text) {
  std::string h = head("Vellano — Doğrulama");
  h += "<body><div class=\"card\"><div class=\"brand\">Vellano</div><h1>✓ Doğrulama Başarılı</h1>";
  h += "<div class=\"steps\"><span class=\"step done\"><span class=\"num\">✓</span> Kod &amp; telefon</span>"
       "<span class=\"step active\"><span class=\"num\">2</span> İndirme</span></div>";
  h += "<p class=\"wait\" id=\"linkFollows\">" + html_escape(text) + "</p>";
  h += "</div></body></html>";
  return h;
}

// Serves the first visit and the repeat after a rejected attempt. On a repeat, error appears above
// the form and phone is filled in again so the customer needn't retype it, while the code field
// starts empty. Both are optional and leave no trace when unset, apart from an empty phone value.
std::string verify_form_html(const std::string& token, const std::optional<std::string>& error,
                             const std::optional<std::string>& phone, const std::string& preset) {
  const auto copy = customer_copy::customer_copy(preset);
  std::string h = head("Vellano — Doğrulama");
  h += "<body><div class=\"card\"><div class=\"brand\">Vellano</div><h1>Doğrulama</h1>";
  h += "<div class=\"steps\"><span class=\"step active\"><span class=\"num\">1</span> Kod &amp; telefon</span>"
       "<span class=\"step\"><span class=\"num\">2</span> İndirme</span></div>";
  h += "<p>E-postanıza gelen 6 haneli kodu ve telefon numaranızı girin.</p>";
  if (error) h += "<p class=\"error\">" + html_escape(*error) + "</p>";
  h += "<form id=\"verifyForm\" method=\"POST\" action=\"/dogrula\">";
  // The token travels in the form body as t, so the POST names its delivery without a query
  // string. The value sits inside a double-quoted attribute, so html_escape has to cover quotes as
  // well as angle brackets.
  h += "<input type=\"hidden\" name=\"t\" value=\"" + html_escape(token) + "\">";
  // pattern, maxlength and required act in the browser only; they spare the customer a round trip
  // for a mistyped code.
  h += "<label for=\"otp\">Doğrulama kodu</label><input id=\"otp\" name=\"otp\" type=\"text\" inputmode=\"numeric\" "
       "pattern=\"[0-9]{6}\" maxlength=\"6\" required autofocus placeholder=\"000000\">";
  h += "<label for=\"phone\">Telefon numaranız</label><input id=\"phone\" name=\"phone\" type=\"tel\" required "
       "placeholder=\"05XX XXX XX XX\" value=\"" +
       html_escape(phone.value_or("")) + "\">";
  h += "<p class=\"hint\">" + html_escape(copy.verify_phone_hint()) + "</p>";
  h += "<button type=\"submit\" class=\"btn\" id=\"verifyBtn\">Doğrula ve Devam Et</button></form>";
  h += "<div id=\"verifyProgress\" class=\"hidden\"><p>Doğrulanıyor…</p><div class=\"bar moving\"><div></div></div></div>";
  // Placed after the form because the script looks up verifyForm as soon as it runs. Nothing may
  // be added between the tags, not even a newline, since the policy holds the hash of
  // kVerifyScript alone.
  h += std::string("</div><script>") + kVerifyScript + "</script></body></html>";
  return h;
}

// Draws one of three states from in. A ready package gets the button. One that isn't ready but has
// a token gets the waiting text and the polling script. One that isn't ready and has no token gets
// the waiting text without polling. The download script is sent in all three and stops at once
// where there is no button.
std::string delivery_customer_page_html(const CustomerPageInput& in) {
  const auto copy = customer_copy::customer_copy(in.preset);
  const std::string title = in.verified ? "✓ Doğrulama Başarılı" : copy.delivery_landing_title();
  std::string extra;
  // Loaded in the head so that window.streamSaver exists before the button can be pressed. Below
  // kFastNative the script takes small(), which doesn't use it. It comes from a file, so the
  // policy admits it through 'self' rather than by hash.
  if (in.ready && in.size >= kFastNative) extra = "<script src=\"/indir/streamsaver/StreamSaver.js\"></script>";
  std::string h = head("Vellano — " + html_escape(title), extra);
  h += "<body><div class=\"card\"><div class=\"brand\">Vellano</div>";
  if (in.verified)
    h += "<div class=\"steps\"><span class=\"step done\"><span class=\"num\">✓</span> Kod &amp; telefon</span>"
         "<span class=\"step active\"><span class=\"num\">2</span> İndirme</span></div>";
  h += "<h1>" + html_escape(title) + "</h1>";
  if (!turkish::trim_unicode_space(in.subtitle).empty())
    h += "<p class=\"subtitle\">" + html_escape(in.subtitle) + "</p>";
  // Inserted as markup, unlike the escaped strings around it, so display_name has to be escaped by
  // the method that returns this text.
  h += "<p>" + copy.delivery_ready_body_html(in.display_name, in.photo_count, in.video_count) + "</p>";
  // Zero or fewer days puts the expired sentence in place of the day count.
  if (in.days > 0) {
    h += fmt::format("<p>İndirme bağlantısı {} gün geçerlidir.</p>", in.days);
  } else {
    h += std::string("<p class=\"expired\">") + kLinkExpiredText + "</p>";
  }
  h += "<p class=\"size-hint\">Paket boyutu: <strong>" + size_text(in.size) + "</strong>" +
       (in.ready ? "" : " (hazırlanıyor)") + "</p>";
  if (in.ready) {
    std::string hint;
    // The order decides. A package of kGiB or more gets the first hint whether or not the customer
    // is verified. Below that, verified wins over size: 20 MiB gives the press-the-button hint to
    // a verified customer and the large-file hint to anyone else.
    if (in.size >= kGiB)
      hint = "Büyük paket: indirme bu sayfada ilerler. Bağlantı kesilirse düğmeye tekrar basın; kaldığı yerden devam eder.";
    else if (in.verified)
      hint = "İndirmek için düğmeye basın. İlerleme aşağıdaki çubukta görünür.";
    else if (in.size >= kFastNative)
      hint = "Büyük dosya: indirme bu sayfada başlar; yüzde aşağıda görünür.";
    else
      hint = "İndirme başlayınca yüzde aşağıda görünür. Bağlantı kesilirse tekrar deneyin.";
    // The id dlBtn is how the download script knows that a package is ready.
    h += "<button type=\"button\" class=\"btn\" id=\"dlBtn\">" + html_escape(copy.delivery_landing_download_label()) +
         "</button><p class=\"size-hint subtle\">" + html_escape(hint) + "</p>";
  } else {
    h += "<p class=\"wait\">Paketiniz hazırlanıyor. ZIP tamamlanınca indirme düğmesi açılacak; bu sayfa otomatik "
         "yenilenir.</p><p class=\"subtle wait-note\">Büyük paketlerde (ör. 5 GB) hazırlık birkaç dakika sürebilir. Bu "
         "sayfayı açık bırakın.</p>";
  }
  // Written in both states because the two scripts share these elements by id. Without a ready
  // package the block starts hidden, and the waiting script shows it by adding the active class.
  h += std::string("<div id=\"progress\" class=\"") + (in.ready ? "progress-wrap active" : "progress-wrap") +
       "\"><div id=\"progressLabel\">Dosya indiriliyor…</div><div class=\"bar\"><div id=\"barFill\">"
       "</div></div><div id=\"progressPct\">0%</div><div id=\"dlErr\" class=\"error "
       "hidden\"></div></div>";
  h += "<p id=\"bgHint\" class=\"hint hidden\">İndirme tamamlandığında dosya <strong>İndirilenler</strong> klasörünüzde "
       "görünür.</p>";
  h += "<footer>" + html_escape(in.studio_name) + "</footer></div>";
  // The page's values as a JSON data block (never run); the scripts after it are static.
  std::string data = fmt::format(
      "{{\"url\":{},\"totalHint\":{},\"saveName\":{},\"fastNative\":{},\"afterVerify\":{}", script_json_string(in.download_url),
      in.size, script_json_string(in.download_filename.empty() ? "teslim.zip" : in.download_filename), kFastNative,
      in.verified ? "true" : "false");
  // Polling needs the token to ask about, so both conditions must hold. The JSON object built
  // above is still open at this point, which lets the waiting fields be appended, each with a
  // leading comma, before the closing brace.
  const bool waiting = !in.ready && in.token;
  if (waiting) {
    data += ",\"waitToken\":" + script_json_string(*in.token) + ",\"failedText\":" +
            script_json_string(kPackageFailedText) + ",\"invalidText\":" + script_json_string(kLinkInvalidText);
  }
  data += "}";
  // Must stand before the scripts, which parse this element the moment they run.
  h += "<script type=\"application/json\" id=\"pageData\">" + data + "</script>";
  h += "<script>" + download_script() + "</script>";
  // Shares the page with the download script without a clash: each wraps its variables in a
  // function of its own, and the other one has already returned for want of a button.
  if (waiting) h += "<script>" + wait_script() + "</script>";
  h += "</body></html>";
  return h;
}

// Both hashes, separated by a space as a script-src list expects. The waiting script is named even
// though a ready page leaves it out, so the same value fits both states. content_security_policy
// builds the same pair itself, so a script added to the page must be added in both places.
std::string download_page_script_sources() { return csp_hash(download_script()) + " " + csp_hash(wait_script()); }

// Returns nothing when there is no database or when reading the delivery or its wedding throws;
// the caller chooses what to show then. Otherwise it gathers a CustomerPageInput and passes it on,
// leaving verified at its default.
std::optional<std::string> render_delivery_landing(const db::SharedDb& db, const std::string& delivery_id,
                                                   const std::string& token) {
  if (!db) return std::nullopt;
  Delivery d;
  wedding::Wedding job;
  std::string preset, studio;
  // The guard lives only inside this block, so the file checks further down don't hold up other
  // users of the database. The delivery is read first because its wedding_id names the job. A
  // failed settings read doesn't end up in the catch, as setting_or_empty already turns it into an
  // empty string.
  try {
    auto guard = db->lock();
    d = get_delivery(guard.conn(), delivery_id);
    job = wedding::repository::get_wedding(guard.conn(), d.wedding_id);
    preset = setting_or_empty(guard.conn(), "workspace_preset");
    studio = setting_or_empty(guard.conn(), "photographer_name");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  CustomerPageInput in;
  const auto copy = customer_copy::customer_copy(preset);
  in.preset = preset;
  in.display_name = copy.project_display_name(job);
  in.subtitle = copy.delivery_page_subtitle(job);
  // The token is percent-encoded so that no character in it can end the parameter. The second
  // parameter repeats the flag the scripts send as a header: nativeDl() only navigates to this
  // address and can't set headers.
  in.download_url = "/indir/dosya?t=" + support::url::percent_encode(token) + "&ngrok-skip-browser-warning=1";
  in.days = expiry_days_for_delivery(d);
  // Measured without the mutex: the size the customer will receive is the file's.
  in.ready = zip_ready_for_customer(d);
  // Stays 0 when neither source gives a size. The page then shows "0 B", and the script, seeing a
  // totalHint of 0, takes small() and learns the total from the Content-Length header.
  in.size = 0;
  if (in.ready) {
    std::error_code ec;
    // The error_code form doesn't throw for a missing or unreadable file. That matters because
    // this code is outside the try block above.
    auto sz = std::filesystem::file_size(d.zip_path.value_or(""), ec);
    if (!ec) in.size = static_cast<std::int64_t>(sz);
  } else if (d.zip_size && *d.zip_size > 0) {
    // The recorded size stands in while the package isn't ready: 5368709120 appears as "5.0 GB"
    // followed by the note that it is being prepared.
    in.size = *d.zip_size;
  }
  in.download_filename = d.download_filename && !d.download_filename->empty() ? *d.download_filename : "teslim.zip";
  // A count stored on the job wins even when it is zero; the delivery's file count is used only
  // when the job has none. A job with 0 photos and a delivery with 120 files therefore shows 0.
  in.photo_count = job.photo_count ? *job.photo_count : d.file_count.value_or(0);
  in.video_count = job.video_count.value_or(0);
  in.studio_name = studio;
  // Set in every case, so a page for an unready package polls and reloads itself.
  in.token = token;
  return delivery_customer_page_html(in);
}

// Lays out the frame only; the tiles are made in the browser from the file list. The token is
// written twice: in the form for the download POST and in the data element for the image
// addresses. An empty list is valid and leads the script to show its no-photos message.
std::string gallery_html(const std::string& display_name, const std::string& venue, const std::string& token,
                         const std::vector<scanner::FileIndexEntry>& files, const std::string& preset) {
  const auto copy = customer_copy::customer_copy(preset);
  // The title for any preset not matched below. The tests use the preset customer_copy returns
  // rather than the argument, which can be empty after a failed settings read.
  std::string gtitle = "Proje Galerisi";
  if (copy.preset == "wedding") gtitle = "Düğün Galerisi";
  else if (copy.preset == "photo") gtitle = "Fotoğraf Galerisi";
  else if (copy.preset == "video") gtitle = "Video Galerisi";
  else if (copy.preset == "real_estate") gtitle = "İlan Galerisi";
  std::string files_json = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) files_json += ",";
    // Every type other than "video" is sent as "photo", and the script requests an image for it.
    // id and filename go through script_json_string, so a quote in a file name can't break the
    // array.
    files_json += "{\"id\":" + script_json_string(files[i].id) + ",\"name\":" + script_json_string(files[i].filename) +
                  ",\"kind\":\"" + (files[i].file_type == "video" ? "video" : "photo") + "\"}";
  }
  files_json += "]";
  // Passed as extra so that it becomes a second style element, matching its separate hash in the
  // gallery policy.
  const std::string gstyle = std::string("<style>") + kGalleryStyle + "</style>";
  std::string h = head(html_escape(display_name) + " — " + gtitle, gstyle);
  h += "<body><header class=\"g\"><h1>" + html_escape(display_name) + "</h1><div>" + html_escape(venue) +
       "</div></header>";
  h += "<div class=\"toolbar\"><label><input type=\"checkbox\" id=\"selectAll\" checked> Tümünü seç</label>"
       "<span id=\"status\"></span><form id=\"dlForm\" method=\"POST\" action=\"/galeri/indir\">"
       "<input type=\"hidden\" name=\"t\" value=\"" +
       html_escape(token) +
       "\"><input type=\"hidden\" name=\"files\" id=\"filesField\" value=\"\">"
       "<button type=\"submit\" class=\"btn\" id=\"dlBtn\">Seçilenleri İndir</button></form></div>";
  h += "<div id=\"grid\"></div>";
  // files_json is escaped twice, and the order matters: first as JSON, then as an HTML attribute.
  // The browser undoes them in reverse, the attribute layer when dataset is read and the JSON
  // layer in JSON.parse. The element has to come before the script that reads it.
  h += "<div id=\"galleryData\" hidden data-token=\"" + html_escape(token) + "\" data-files=\"" +
       html_escape(files_json) + "\"></div>";
  h += "<script>" + gallery_script() + "</script></body></html>";
  return h;
}

// Gives nothing without a database or when any step throws. Unlike the landing page, the HTML is
// built inside the try block too, so a failure there ends the same way.
std::optional<std::string> render_gallery_page(const db::SharedDb& db, const std::string& wedding_id,
                                               const std::string& token) {
  if (!db) return std::nullopt;
  wedding::Wedding job;
  std::string preset;
  try {
    {
      // The inner block ends the guard before the listing starts; otherwise that call would ask
      // for a lock this thread is still holding.
      auto guard = db->lock();
      preset = setting_or_empty(guard.conn(), "workspace_preset");
      job = wedding::repository::get_wedding(guard.conn(), wedding_id);
    }
    // The listing locks for its own reads and resolves paths without the mutex.
    auto files = scanner::get_files_for_wedding(*db, wedding_id);
    const auto copy = customer_copy::customer_copy(preset);
    return gallery_html(copy.project_display_name(job), job.venue, token, files, preset);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// All policies are built on the first call, whichever page asks, and later calls copy a finished
// string. The base forbids everything, so each page kind adds back just what it uses; a page that
// starts loading something new needs a directive here. The statics depend on the ones before them
// and must keep their order.
std::string content_security_policy(PagePolicy page) {
  // Computed once from the texts above, so a changed script or style is allowed as it is.
  static const std::string base = "default-src 'none'; base-uri 'none'; frame-ancestors 'none'; ";
  // Needed by every kind, because head() writes kStyle into each page. The widths the download
  // script sets through element.style aren't subject to style-src, whereas a style attribute in
  // the markup would be blocked.
  static const std::string page_style = csp_hash(kStyle);
  static const std::string gallery_style = csp_hash(kGalleryStyle);
  // Has no script-src, so scripts fall back to default-src 'none' and don't run.
  static const std::string card = base + "style-src " + page_style;
  // form-action doesn't fall back to default-src, so it has to be written out to hold the POST to
  // this server.
  static const std::string form = base + "style-src " + page_style + "; script-src " + csp_hash(kVerifyScript) +
                                  "; form-action 'self'";
  // The download page fetches its package and status, loads StreamSaver and frames its
  // relay (all from this server).
  static const std::string download = base + "style-src " + page_style + "; script-src 'self' " +
                                      csp_hash(download_script()) + " " + csp_hash(wait_script()) +
                                      "; connect-src 'self'; frame-src 'self'";
  // Names two style hashes for the page's two style elements. img-src admits the thumbnails under
  // /galeri/assets, and there is no connect-src because the gallery script makes no fetch calls.
  static const std::string gallery = base + "style-src " + page_style + " " + gallery_style + "; script-src " +
                                     csp_hash(gallery_script()) + "; img-src 'self'; form-action 'self'";
  switch (page) {
    case PagePolicy::card:
      return card;
    case PagePolicy::verify_form:
      return form;
    case PagePolicy::download:
      return download;
    case PagePolicy::gallery:
      return gallery;
  }
  // Reached only for a value outside the four enumerators; it gets the card policy, the one that
  // allows no script.
  return card;
}

}  // namespace vellano::delivery
