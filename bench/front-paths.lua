-- wrk script for bench/front.sh and bench/cluster.sh: walks a list of
-- request paths, one per line in the file named by the first script
-- argument. Each wrk thread starts at its own offset, so the threads
-- together send every path once before any path comes back. The second
-- argument is the number of threads; a third, "unique", gives every request
-- a query of its own (?r=<thread>.<n>), so that no cache in front of the
-- service ever answers one.
local threads = {}
local counter = 0

function setup(thread)
  thread:set("index", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

local paths = {}
local next_path = 1
local unique = false
local sent = 0

function init(args)
  for line in io.lines(args[1]) do
    if #line > 0 then paths[#paths + 1] = line end
  end
  if #paths == 0 then error("no paths in " .. tostring(args[1])) end
  local n = tonumber(args[2]) or 1
  next_path = math.floor(#paths * index / n) + 1
  unique = args[3] == "unique"
end

function request()
  local path = paths[next_path]
  next_path = next_path % #paths + 1
  if unique then
    sent = sent + 1
    path = path .. "?r=" .. index .. "." .. sent
  end
  return wrk.format("GET", path)
end
