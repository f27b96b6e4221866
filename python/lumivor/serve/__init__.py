"""`lumivor serve`: an OpenAI-compatible gateway that routes every request and falls back down the ranking.

Needs the `serve` extra (uvicorn, Starlette, aiohttp, prometheus-client, PyYAML, the default
embedder). Modules: `config` (the upstreams file), `prompts` (what is embedded), `needs` (what a
request needs of its model), `gateway` (a loaded router and the choice of models), `sessions`
(sticky sessions), `upstreams` (calls, cooldowns), `exchange` (one request's bookkeeping),
`metrics`, `reloads`, `app` (the HTTP endpoints), `server` (uvicorn and its protocol) and
`command` (the command line and the worker processes).
"""
