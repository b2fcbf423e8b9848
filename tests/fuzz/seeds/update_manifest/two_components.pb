
stable€âÏªW1.2.0ui-1.2.0.zip" 0123456789abcdef0123456789abcdef(€2
uiunzip_replace(:uiz1.1.0-https://feed.invalid/main/VantorixService.exe2@
VantorixService.exereplaceVantorixService"VantorixService