"""`lumivor serve`: an OpenAI-compatible gateway that routes every request and falls back down the ranking.

Needs the `serve` extra (uvicorn, Starlette, aiohttp, prometheus-client, PyYAML). Modules:
`config` (the upstreams file), `prompts` (what is embedded), `gateway` (a loaded router and the
choice of models), `upstreams` (calls, cooldowns), `metrics`, `app` (the HTTP endpoints) and
`command` (the command line and the worker processes).
"""
