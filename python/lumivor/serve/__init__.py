"""`lumivor serve`: an OpenAI-compatible gateway that routes every request and falls back down the ranking.

Needs the `serve` extra (uvicorn, Starlette, aiohttp, prometheus-client, PyYAML, the default
embedder). Modules: `config` (the upstreams file), `prompts` (what is embedded), `needs` (what a
request needs of its model), `gateway` (a loaded router and the choice of models), `sessions`
(sticky sessions, shared through the store with --store), `exploring` (a share of requests sent
to a model drawn from the posteriors of quality, with its probability), `decisions` (the
decision step of every routed endpoint), `decision_log` (the store's rows and feedback, with
--store), `upstreams` (calls, cooldowns), `admission` (keys, limits, bodies), `exchange` (one
request's bookkeeping and the gateway's own errors), `streams`, `metrics`, `reloads`, `learning`
(learning from the store while serving), `app` (the HTTP endpoints), `server` (uvicorn and its
protocol) and `processes` (one serving process, or a supervisor of workers).
The command line's `lumivor serve` is `lumivor.cli.serve`.
"""
