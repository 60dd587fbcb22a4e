#!/bin/bash
# tmpl-render as operators run it: arguments, exit status per outcome, the
# page on standard output (also the part written before an execution error)
# and the message on standard error.
set -u
bin=$1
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
exit $fail
