# Reads wrk's --latency report and prints "requests/s p50_ms p99_ms non2xx"
# (bench/front.sh, bench/cluster.sh).
function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
/Requests\/sec:/ { rps = $2 }
/Non-2xx or 3xx responses:/ { bad = $5 }
$1 == "50%" { p50 = ms($2) }
$1 == "99%" { p99 = ms($2) }
END { printf "%.0f %.2f %.2f %d\n", rps, p50, p99, bad }
