"""`python -m lumivor`: the same as the `lumivor` command."""

from .cli import main

main()
