// Present so that the include above names a real folder.
