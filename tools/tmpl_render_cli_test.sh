#!/bin/bash
# tmpl-render as operators run it: arguments, exit status per outcome, the
# page on standard output (also the part written before an execution error)
# and the message on standard error; --check over template directories.
set -u
bin=$(realpath "$1")
site=$(cd "$(dirname "$0")/../web" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
check() {  # name want_status want_stdout want_stderr_substring -- args...
  local name=$1 status=$2 out=$3 err=$4
  shift 5
  "$bin" "$@" >"$dir/out" 2>"$dir/err"
  local got=$?
  if [[ $got != "$status" || "$(cat "$dir/out")" != "$out" ]] || { [[ -n $err ]] && ! grep -qF -- "$err" "$dir/err"; }; then
    echo "FAIL $name: status $got, stdout '$(cat "$dir/out")', stderr '$(cat "$dir/err")'"
    fail=1
  fi
}
printf '{{define "pageHTML"}}<p>{{.title}}</p>{{range .articles}}<a href="/{{.ID}}/{{.Slug}}">{{.Title}}</a>{{end}}{{end}}' >"$dir/a.html"
printf '{{define "boomHTML"}}ok {{index .articles 5}}{{end}}' >"$dir/b.html"
printf '{{define "x"}}{{nope}}{{end}}' >"$dir/bad.html"
printf '{"title":"A & B","articles":[{"ID":7,"Slug":"s","Title":"<T>"}]}' >"$dir/data.json"

check render 0 '<p>A &amp; B</p><a href="/7/s">&lt;T&gt;</a>' '' -- --name pageHTML --data "$dir/data.json" "$dir/a.html" "$dir/b.html"
check no-data 0 '<p></p>' '' -- --name pageHTML "$dir/a.html"
check exec-error 3 'ok ' 'index out of range' -- --name boomHTML --data "$dir/data.json" "$dir/a.html" "$dir/b.html"
check undefined 3 '' 'nothingHTML' -- --name nothingHTML "$dir/a.html"
check parse-error 2 '' 'function "nope" not defined' -- --name pageHTML "$dir/a.html" "$dir/bad.html"
check missing-file 1 '' 'cannot read' -- --name pageHTML "$dir/none.html"
check usage 1 '' 'usage' -- "$dir/a.html"
# A render that would never end stops at its --timeout (10s when not given).
printf '{{define "loopHTML"}}a{{range 9000000000000000000}}{{end}}{{end}}' >"$dir/loop.html"
check timeout 3 'a' 'execution time limit exceeded' -- --timeout 100ms --name loopHTML "$dir/loop.html"
check timeout-fraction 0 '<p></p>' '' -- --timeout 0.5s --name pageHTML "$dir/a.html"
for bad in 0s 5 -1s 10x ''; do
  check "bad-timeout-$bad" 1 '' 'bad --timeout' -- --timeout "$bad" --name pageHTML "$dir/a.html"
done

# --check, run where the service would run: paths as it prints them.
cd "$dir"
found() { for p in "$@"; do printf 'Template found:  %s\n' "$p"; done; }
ready='tmpl-render: the set is whole and homeHTML and articleHTML are ready for escaping'
mkdir -p web/tpl web/data
cp "$site"/tpl/*.html web/tpl/ && cp "$site"/data/*.html web/data/
site_files=$(LC_ALL=C; for d in tpl data; do for f in web/$d/*.html; do echo "$f"; done; done)
# shellcheck disable=SC2086
check check-site 0 "$(found $site_files; echo "$ready")" '' -- --check ./web/tpl ./web/data

# Order, suffix and replacement as the service reads them: directories in
# the order given, names in byte order, only "*.html"; web/data's
# non-empty homeHTML wins, its blank articleHTML keeps web/tpl's.
mkdir -p set/tpl set/data
printf '{{define "homeHTML"}}<p>{{.title}}</p>{{end}}' >set/tpl/b.html
printf '{{define "articleHTML"}}<a href="{{.next}}">n</a>{{end}}' >set/tpl/a.html
printf '{{define "homeHTML"}}<h1>{{.title}}</h1>{{end}}{{define "articleHTML"}} {{end}}' >set/data/c.html
printf '{{define "homeHTML"}}<a href="{{.title}}{{end}}' >set/tpl/notes.HTML
cp set/tpl/notes.HTML set/tpl/page.html.bak
check check-order 0 "$(found set/tpl/a.html set/tpl/b.html set/data/c.html; echo "$ready")" '' -- --check set/tpl set/data

# A parse error anywhere leaves no set (whole or nothing); it is reported
# with the failing file's path and line.
printf '{{define "x"}}\n\n{{if}}{{end}}' >web/data/zz.html
check check-parse 2 "$(found $site_files web/data/zz.html)" 'web/data/zz.html:3: missing value for if' -- --check web/tpl web/data
rm web/data/zz.html

# A directory named like a template cannot be read as one: no set.
mkdir web/data/dir.html
check check-unreadable 2 "$(found $(grep /tpl/ <<<"$site_files") web/data/dir.html web/data/site.html)" 'web/data/dir.html: not a regular file' -- --check web/tpl web/data
rmdir web/data/dir.html

# An escaping error in a redefinition: the path is web/data's site.html, not
# web/tpl's, although both are "site.html" to the engine.
cp web/data/site.html site.keep
printf '{{define "siteName"}}\n{{if .}}<a href="{{end}}Zarnik{{end}}' >web/data/site.html
check check-escape 2 "$(found $site_files)" 'web/data/site.html:2:' -- --check web/tpl web/data
grep -qF 'preparing homeHTML' "$dir/err" || { echo "FAIL check-escape: no entry named: $(cat "$dir/err")"; fail=1; }
cp site.keep web/data/site.html

# An entry that no file defines.
sed -i 's/"articleHTML"/"articlePage"/' web/tpl/article.html
check check-missing 2 "$(found $site_files)" 'articleHTML: no template file defines it' -- --check web/tpl web/data
check check-nothing 2 '' 'no template files found in none' -- --check none
check check-usage 1 '' 'usage' -- --check
exit $fail
