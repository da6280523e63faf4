{
 "format": "orvella bundle signature 1",
 "signer": "03b501a3446c914725eba35297397983517dd258648c84b81ba6ca02347b55f1f93ad2d05161d33ca6b70b73d04a5b0409704e8b40c545db100f3aaef7d07d9e42",
 "entries": [
  {
   "path": "version",
   "type": "file",
   "sha256": "92521fc3cbd964bdc9f584a991b89fddaa5754ed1cc96d6d42445338669c1305",
   "executable": false
  }
 ],
 "r": "85346c5a376a5978ba91a6a728c50a6102031b816e87c84cf0c05583d15fa00e",
 "s": "33c047b568e21c65aab29187947beefcb6d2bdb59dfeac4995a7837a66a5e40d"
}
